#include "Trace.h"

#include <cstdio>

namespace platform::trace {

bool Enabled()
{
    return false;
}

void Record(std::string_view, std::initializer_list<Field>) {}

std::string Str(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Num(long long value)
{
    return std::to_string(value);
}

std::string Bool(bool value)
{
    return value ? "true" : "false";
}

std::string Bytes(const std::uint8_t* data, std::size_t count)
{
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(data[i]);
    }
    return out + "]";
}

}  // namespace platform::trace
