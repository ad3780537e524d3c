#pragma once

#include "Terminal.h"

namespace platform::console {

// The program's standard input, output and error.
class StandardTerminal final : public Terminal {
public:
    void Write(Stream stream, std::string_view text) override;
    bool IsTerminal(Stream stream) const override;
    std::optional<std::string> ReadLine() override;
    int Columns() const override;
    bool WriteFailed(Stream stream) const override;

private:
    bool m_outFailed = false;
    bool m_errFailed = false;
};

}  // namespace platform::console
