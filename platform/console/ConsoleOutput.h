#pragma once

#include "Terminal.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::console {

class ProgressLine;

// The console as the window system writes to it: each thing shown (a
// message box, a text that changed, a progress bar) is an item, and items
// are set apart by an empty line, whichever stream they go to. The empty
// line ends the item before, on that item's stream: on a terminal that
// shows both streams it sets the two apart, and a file that gets one
// stream never starts with an empty line.
class ConsoleOutput {
public:
    explicit ConsoleOutput(Terminal& terminal) : m_terminal(terminal) {}

    // Starts an item on `stream`: the empty line that sets it apart from
    // the one before, if any, after that one.
    void BeginItem(Stream stream);

    // Writes `text` as an item of its own, with a line break after it, in
    // the front end's wording (see SetWording).
    void Item(Stream stream, std::string_view text);

    // Writes `text` as it stands, inside the current item.
    void Write(Stream stream, std::string_view text) { m_terminal.Write(Route(stream), text); }
    // Writes a redraw of the live line, which the next one may replace
    // while it has not gone out (Terminal::WriteRedraw).
    void WriteRedraw(Stream stream, std::string_view text) { m_terminal.WriteRedraw(Route(stream), text); }

    Terminal& GetTerminal() { return m_terminal; }

    // How the front end words an item for the console (a window's words
    // where there is no window); by default as it stands.
    void SetWording(std::function<std::string(std::string_view)> wording) { m_wording = std::move(wording); }

    // The bar drawn on the terminal now, if any, and its redraw at the
    // terminal's width as it is now (after a resize).
    void SetLiveBar(ProgressLine* bar) { m_liveBar = bar; }
    const ProgressLine* LiveBar() const { return m_liveBar; }
    void RedrawBar();

    // Sends what would go to standard output to standard error instead,
    // when the front end keeps standard output for data of its own.
    void KeepOutputFree(bool keep) { m_outputKept = keep; }

private:
    Stream Route(Stream stream) const { return m_outputKept && stream == Stream::Out ? Stream::Err : stream; }

    Terminal& m_terminal;
    std::optional<Stream> m_last;  // of the item before
    bool m_outputKept = false;
    std::function<std::string(std::string_view)> m_wording;
    ProgressLine* m_liveBar = nullptr;
};

}  // namespace platform::console
