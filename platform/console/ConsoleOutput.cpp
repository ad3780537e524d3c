#include "ConsoleOutput.h"

#include <string>

namespace platform::console {

void ConsoleOutput::BeginItem(Stream stream)
{
    if (m_any) {
        m_terminal.Write(Route(stream), "\n");
    }
    m_any = true;
}

void ConsoleOutput::Item(Stream stream, std::string_view text)
{
    BeginItem(stream);
    std::string line = m_wording ? m_wording(text) : std::string(text);
    line += '\n';
    m_terminal.Write(Route(stream), line);
}

}  // namespace platform::console
