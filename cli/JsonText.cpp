#include "JsonText.h"

#include "ShownText.h"

#include "app/AppText.h"

namespace cli {

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = std::string_view(text).substr(at);
        const std::size_t length = Utf8SequenceLength(rest);
        if (length == 0) {
            // JSON text is UTF-8 throughout; a byte that is not is kept
            // visible the way the terminal output shows it.
            out += Format("\\\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(rest[0])));
            ++at;
            continue;
        }
        const char32_t code = Utf8CodePoint(rest, length);
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || IsFormatCharacter(code)) {
            // The value stays intact, and JSON read on a terminal shows
            // nothing that moves, hides or reorders.
            out += Format("\\u%04x", static_cast<unsigned>(code));
        } else {
            out += rest.substr(0, length);
        }
        at += length;
    }
    return out + "\"";
}

}  // namespace cli
