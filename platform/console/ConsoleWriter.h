#pragma once

#include "Terminal.h"

#include <functional>
#include <memory>
#include <thread>

namespace platform::console {

// Writes to a terminal on a thread of its own, so that whoever writes never
// waits for the screen: a terminal stopped with Ctrl+S, a stalled remote
// link, an unread pipe or a console in a selection holds this thread and
// nothing else. Writes keep their order across both streams. A redraw of
// the live line (WriteRedraw) that has not gone out yet is replaced by the
// next one, so a terminal that cannot keep up gets the latest line only.
//
// What is written is out once Flush returns: before a read (the prompt
// first), before WriteFailed answers, and when the writer is destroyed.
class ConsoleWriter final : public Terminal {
public:
    explicit ConsoleWriter(Terminal& inner);
    // Flushes. A thread the terminal still holds when the give-up test
    // says to stop waiting is left to the process's end: `inner` must live
    // as long (the standard streams do).
    ~ConsoleWriter() override;
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    void Write(Stream stream, std::string_view text) override;
    void WriteRedraw(Stream stream, std::string_view text) override;
    bool IsTerminal(Stream stream) const override { return m_inner.IsTerminal(stream); }
    std::optional<std::string> ReadLine() override;
    int Columns() const override { return m_inner.Columns(); }
    bool WriteFailed(Stream stream) const override;
    void SetGiveUp(std::function<bool()> giveUp) override;

    // Waits until everything written so far is out, or the give-up test
    // (SetGiveUp: Ctrl+C, say) says to stop waiting; false then.
    bool Flush() const override;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;  // also held by the thread
    Terminal& m_inner;
    std::thread m_thread;
};

}  // namespace platform::console
