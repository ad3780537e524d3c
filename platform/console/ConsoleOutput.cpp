#include "ConsoleOutput.h"

#include "ProgressLine.h"

#include <string>

namespace platform::console {

void ConsoleOutput::BeginItem(Stream stream)
{
    if (m_last) {
        m_terminal.Write(Route(*m_last), "\n");
    }
    m_last = stream;
}

void ConsoleOutput::Item(Stream stream, std::string_view text)
{
    BeginItem(stream);
    std::string line = m_wording ? m_wording(text) : std::string(text);
    line += '\n';
    m_terminal.Write(Route(stream), line);
}

void ConsoleOutput::RedrawBar()
{
    if (m_liveBar != nullptr) {
        m_liveBar->Redraw();
    }
}

}  // namespace platform::console
