// Text from outside the program, as the command line shows it on a terminal
// and writes it into JSON: never obeyed, always readable, always valid.
#include "cli/JsonText.h"
#include "cli/ShownText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* what;
    std::string text;
    std::string shown;  // on the terminal
    std::string value;  // what a JSON parser reads back
};

// Each of these came, or could come, from a process name, a USB string, a
// link target or a port name typed in.
const std::vector<Case> kCases = {
    {"plain", "cat", "cat", "cat"},
    {"ESC", "evil\x1b" "c", "evil\\x1bc", "evil\x1b" "c"},
    {"CSI colour", "a\x1b[31mred\x1b[0m", "a\\x1b[31mred\\x1b[0m", "a\x1b[31mred\x1b[0m"},
    {"BEL", "ding\a", "ding\\x07", "ding\a"},
    {"CR inside a name", "ok\rforged", "ok\\x0dforged", "ok\rforged"},
    {"LF inside a name", "ok\nCOM9    free", "ok\\x0aCOM9    free", "ok\nCOM9    free"},
    {"NUL", std::string("a\0b", 3), "a\\x00b", std::string("a\0b", 3)},
    {"DEL", "x\x7fy", "x\\x7fy", "x\x7fy"},
    {"C1 CSI as UTF-8", "x\xc2\x9b" "31m", "x\\x9b31m", "x\xc2\x9b" "31m"},
    {"C1 NEL as UTF-8", "x\xc2\x85", "x\\x85", "x\xc2\x85"},
    {"a lone C1 byte", "x\x9b" "2J", "x\\x9b2J", "x\\x9b2J"},
    {"valid UTF-8 stays", "Pr\xc3\xbc" "fger \xe2\x82\xac \xf0\x9f\x93\xbb", "Pr\xc3\xbc" "fger \xe2\x82\xac \xf0\x9f\x93\xbb",
     "Pr\xc3\xbc" "fger \xe2\x82\xac \xf0\x9f\x93\xbb"},
    {"cut short", "ab\xe2\x82", "ab\\xe2\\x82", "ab\\xe2\\x82"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"quote and backslash", "say \"hi\" \\ bye", "say \"hi\" \\ bye", "say \"hi\" \\ bye"},
};

// A strict reader of one JSON string: quotes around it, no raw control
// character, escapes as JSON defines them, valid UTF-8 throughout. The
// string's value, or nothing when a parser would refuse it.
std::optional<std::string> ParseJsonString(const std::string& json)
{
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == '"') {
            return std::nullopt;
        }
        if (c != '\\') {
            const std::size_t length = cli::Utf8SequenceLength(std::string_view(json).substr(i, json.size() - 1 - i));
            if (length == 0) {
                return std::nullopt;
            }
            value += json.substr(i, length);
            i += length - 1;
            continue;
        }
        if (++i + 1 >= json.size()) {
            return std::nullopt;
        }
        switch (json[i]) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case '/': value += '/'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'u': {
            if (i + 4 >= json.size() - 1) {
                return std::nullopt;
            }
            const std::string hex = json.substr(i + 1, 4);
            if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return std::nullopt;
            }
            const unsigned code = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
            if (code >= 0xD800 && code <= 0xDFFF) {
                return std::nullopt;  // not needed for anything the writer escapes
            }
            if (code < 0x80) {
                value += static_cast<char>(code);
            } else if (code < 0x800) {
                value += static_cast<char>(0xC0 | (code >> 6));
                value += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                value += static_cast<char>(0xE0 | (code >> 12));
                value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                value += static_cast<char>(0x80 | (code & 0x3F));
            }
            i += 4;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return value;
}

TEST(ShownText, ControlCharactersAndBytesThatAreNotUtf8AreShownNotObeyed)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string shown = cli::Shown(c.text);
        EXPECT_EQ(shown, c.shown);
        // Whatever came in, nothing a terminal acts on goes out.
        for (const char byte : shown) {
            const auto b = static_cast<unsigned char>(byte);
            EXPECT_FALSE(b < 0x20 || b == 0x7F) << "raw control byte " << static_cast<int>(b);
        }
    }
}

TEST(JsonText, EveryStringComesOutAsValidJsonWithItsValueIntact)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string json = cli::JsonString(c.text);
        const std::optional<std::string> parsed = ParseJsonString(json);
        ASSERT_TRUE(parsed.has_value()) << json;
        EXPECT_EQ(*parsed, c.value) << json;
    }
}

}  // namespace
