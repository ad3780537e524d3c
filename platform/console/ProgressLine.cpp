#include "ProgressLine.h"

#include "ConsoleOutput.h"
#include "platform/Services.h"

#include <algorithm>
#include <cstdio>

namespace platform::console {

namespace {

constexpr int BAR_WIDTH = 30;     // at most
constexpr int MIN_BAR_WIDTH = 5;  // narrower is no bar at all
constexpr int DEFAULT_COLUMNS = 80;

// Tenths of the range reached at `position` (10 at its end, also for an
// empty range).
int Tenths(int lower, int upper, int position)
{
    if (upper <= lower) {
        return 10;
    }
    const long long done = std::clamp(position, lower, upper) - lower;
    return static_cast<int>(done * 10 / (upper - lower));
}

int Percent(int lower, int upper, int position)
{
    if (upper <= lower) {
        return 100;
    }
    const long long done = std::clamp(position, lower, upper) - lower;
    return static_cast<int>(done * 100 / (upper - lower));
}

const std::string& TitleOr(const std::string& title)
{
    static const std::string none = "Progress";
    return title.empty() ? none : title;
}

}  // namespace

ProgressLine::ProgressLine(ConsoleOutput& output) : m_output(output) {}

ProgressLine::~ProgressLine()
{
    if (m_output.LiveBar() == this) {
        m_output.SetLiveBar(nullptr);
    }
    if (m_drawn && m_output.GetTerminal().IsTerminal(Stream::Err)) {
        m_output.Write(Stream::Err, "\n");  // the bar's line stays as last drawn
    }
}

void ProgressLine::SetRange(std::uint16_t lower, std::uint16_t upper)
{
    m_lower = lower;
    m_upper = upper;
    m_start = CurrentClock().TickCount();
    m_tenthsShown = 0;
}

void ProgressLine::SetPos(int position)
{
    if (m_output.GetTerminal().IsTerminal(Stream::Err)) {
        m_drawing = true;
        struct Drawn {
            bool& drawing;
            ~Drawn() { drawing = false; }
        } drawn{m_drawing};
        m_position = position;
        m_output.SetLiveBar(this);
        const std::string text = BarText(m_title, m_lower, m_upper, position, CurrentClock().TickCount() - m_start,
                                         m_output.GetTerminal().Columns());
        if (!m_drawn) {
            m_output.BeginItem(Stream::Err);
            m_drawn = true;
        }
        // Blanks over what a longer line drew before, as far as the line
        // reaches now (a terminal made narrower has wrapped it anyway).
        std::string line = "\r" + text;
        const int columns = m_output.GetTerminal().Columns();
        const std::size_t reach = columns > 0 ? static_cast<std::size_t>(columns - 1) : m_lineLength;
        if (text.size() < std::min(m_lineLength, reach)) {
            line.append(std::min(m_lineLength, reach) - text.size(), ' ');
        }
        m_lineLength = text.size();
        m_output.WriteRedraw(Stream::Err, line);
        return;
    }
    const int tenths = Tenths(m_lower, m_upper, position);
    if (tenths > m_tenthsShown) {
        m_tenthsShown = tenths;
        if (!m_drawn) {
            m_output.BeginItem(Stream::Err);
            m_drawn = true;
        }
        m_output.Write(Stream::Err, StepText(m_title, m_lower, m_upper, position) + "\n");
    }
}

void ProgressLine::Redraw()
{
    if (m_drawn && !m_drawing && m_output.GetTerminal().IsTerminal(Stream::Err)) {
        SetPos(m_position);
    }
}

std::string ProgressLine::BarText(const std::string& title, int lower, int upper, int position,
                                  std::uint32_t elapsedMs, int columns)
{
    const int clamped = upper > lower ? std::clamp(position, lower, upper) : upper;
    const int percent = Percent(lower, upper, position);
    const long long done = clamped - lower;

    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%3d%%", percent);
    const std::string share = buffer;
    std::snprintf(buffer, sizeof buffer, "  %lld/%d bytes", done, upper - lower);
    const std::string bytes = buffer;
    std::string rate;
    std::string time;
    if (done > 0 && elapsedMs > 0) {
        std::snprintf(buffer, sizeof buffer, "  %lld B/s", done * 1000 / elapsedMs);
        rate = buffer;
    }
    if (clamped == upper) {
        const long long seconds = (elapsedMs + 500) / 1000;
        std::snprintf(buffer, sizeof buffer, "  in %lld:%02lld", seconds / 60, seconds % 60);
        time = buffer;
    } else if (done > 0 && elapsedMs > 0) {
        // The rate so far, rounded up to whole seconds.
        const long long leftMs = (static_cast<long long>(upper - clamped) * elapsedMs + done - 1) / done;
        const long long seconds = (leftMs + 999) / 1000;
        std::snprintf(buffer, sizeof buffer, "  %lld:%02lld left", seconds / 60, seconds % 60);
        time = buffer;
    }

    // The last column stays free: writing into it wraps on some terminals.
    const std::size_t width = static_cast<std::size_t>(std::max(columns > 0 ? columns : DEFAULT_COLUMNS, 1) - 1);
    const std::string& name = TitleOr(title);
    const std::string numbers = share + bytes + rate + time;
    const std::size_t fixed = name.size() + 4 + numbers.size();  // " [", "]" and the blank before the share
    if (fixed + MIN_BAR_WIDTH <= width) {
        const int bar = static_cast<int>(std::min<std::size_t>(BAR_WIDTH, width - fixed));
        const int filled = percent * bar / 100;
        std::string text = name + " [";
        text.append(static_cast<std::size_t>(filled), '#');
        text.append(static_cast<std::size_t>(bar - filled), '-');
        return text + "] " + numbers;
    }
    // Narrower: the bar goes first, then the rate, the title, the bytes.
    for (const std::string& text : {name + ": " + numbers, name + ": " + share + bytes + time,
                                     share + bytes + time, share + time, share}) {
        if (text.size() <= width) {
            return text;
        }
    }
    return share.substr(0, width);
}

std::string ProgressLine::StepText(const std::string& title, int lower, int upper, int position)
{
    const int clamped = upper > lower ? std::clamp(position, lower, upper) : upper;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ": %d%% (%d of %d bytes)", Percent(lower, upper, position),
                  clamped - lower, upper - lower);
    return TitleOr(title) + numbers;
}

}  // namespace platform::console
