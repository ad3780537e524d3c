#pragma once

#include "Terminal.h"

#include <cstdint>
#include <string>

namespace platform::console {

class ConsoleOutput;

// A progress bar drawn on standard error. On a terminal one line, as wide as
// the terminal is at that moment, is redrawn at each position: the title, a
// bar, the percentage, the bytes, the rate so far and the time left at that
// rate; at the end, the time it took. Elsewhere (a file, a pipe) a line is
// written each time another tenth of the range is reached.
class ProgressLine {
public:
    explicit ProgressLine(ConsoleOutput& output);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void SetTitle(std::string title) { m_title = std::move(title); }
    // Starts the measurement for the time left.
    void SetRange(std::uint16_t lower, std::uint16_t upper);
    void SetPos(int position);
    // Draws the terminal line again at the last position, as wide as the
    // terminal is now: after a resize, even while no position comes.
    void Redraw();

    // What the terminal line shows at `position` of [lower, upper] after
    // `elapsedMs` since the range was set, in fewer than `columns` characters
    // (0: a terminal of 80).
    static std::string BarText(const std::string& title, int lower, int upper, int position,
                               std::uint32_t elapsedMs, int columns);
    // The line written when `position` reaches another tenth.
    static std::string StepText(const std::string& title, int lower, int upper, int position);

private:
    ConsoleOutput& m_output;
    std::string m_title;
    int m_lower = 0;
    int m_upper = 100;
    std::uint32_t m_start = 0;
    int m_tenthsShown = 0;
    int m_position = 0;           // as last drawn on the terminal
    bool m_drawing = false;       // inside SetPos: its clock reading may ask for a redraw
    bool m_drawn = false;         // something was written
    std::size_t m_lineLength = 0;  // of the terminal line as last drawn
};

}  // namespace platform::console
