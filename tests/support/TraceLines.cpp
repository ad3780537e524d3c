#include "TraceLines.h"

#include <cctype>

namespace testing_support {

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    std::optional<Json> Whole(std::string& error)
    {
        std::optional<Json> value = Value();
        Space();
        if (value && m_at != m_text.size()) {
            Fail("text after the value");
        }
        if (!m_error.empty()) {
            error = m_error + " at column " + std::to_string(m_at + 1);
            return std::nullopt;
        }
        return value;
    }

private:
    void Fail(const std::string& why)
    {
        if (m_error.empty()) {
            m_error = why;
        }
    }
    void Space()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t')) {
            ++m_at;
        }
    }
    bool Take(char c)
    {
        Space();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool Word(std::string_view word)
    {
        if (m_text.substr(m_at).starts_with(word)) {
            m_at += word.size();
            return true;
        }
        return false;
    }

    std::optional<std::string> String()
    {
        if (!Take('"')) {
            Fail("a string expected");
            return std::nullopt;
        }
        std::string out;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                Fail("a raw control character in a string");
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size()) {
                break;
            }
            const char e = m_text[m_at++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                if (m_at + 4 > m_text.size()) {
                    Fail("a cut \\u escape");
                    return std::nullopt;
                }
                const unsigned code = std::stoul(std::string(m_text.substr(m_at, 4)), nullptr, 16);
                m_at += 4;
                if (code >= 0x80) {
                    Fail("\\u above 0x7f: not written by the trace");
                    return std::nullopt;
                }
                out += static_cast<char>(code);
                break;
            }
            default:
                Fail("an unknown escape");
                return std::nullopt;
            }
        }
        Fail("a string cut short");
        return std::nullopt;
    }

    std::optional<Json> Value()
    {
        Space();
        Json value;
        if (m_at >= m_text.size()) {
            Fail("a value expected");
            return std::nullopt;
        }
        const char c = m_text[m_at];
        if (c == '{') {
            ++m_at;
            value.kind = Json::Kind::Object;
            if (Take('}')) {
                return value;
            }
            do {
                std::optional<std::string> name = String();
                if (!name || !Take(':')) {
                    Fail("a field expected");
                    return std::nullopt;
                }
                std::optional<Json> field = Value();
                if (!field) {
                    return std::nullopt;
                }
                value.fields.emplace_back(std::move(*name), std::move(*field));
            } while (Take(','));
            if (!Take('}')) {
                Fail("'}' expected");
                return std::nullopt;
            }
            return value;
        }
        if (c == '[') {
            ++m_at;
            value.kind = Json::Kind::Array;
            if (Take(']')) {
                return value;
            }
            do {
                std::optional<Json> item = Value();
                if (!item) {
                    return std::nullopt;
                }
                value.items.push_back(std::move(*item));
            } while (Take(','));
            if (!Take(']')) {
                Fail("']' expected");
                return std::nullopt;
            }
            return value;
        }
        if (c == '"') {
            std::optional<std::string> text = String();
            if (!text) {
                return std::nullopt;
            }
            value.kind = Json::Kind::String;
            value.text = std::move(*text);
            return value;
        }
        if (Word("true") || Word("false")) {
            value.kind = Json::Kind::Bool;
            value.boolean = m_text[m_at - 1] == 'e' && m_text[m_at - 2] == 'u';
            return value;
        }
        if (Word("null")) {
            return value;
        }
        const std::size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') {
            ++m_at;
        }
        while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at])) != 0) {
            ++m_at;
        }
        if (m_at == start || (m_text[start] == '-' && m_at == start + 1)) {
            Fail("a value expected");
            return std::nullopt;
        }
        value.kind = Json::Kind::Number;
        value.number = std::stoll(std::string(m_text.substr(start, m_at - start)));
        return value;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::string m_error;
};

std::vector<std::uint8_t> Concat(const std::vector<Json>& events, std::string_view kind, bool cutToN)
{
    std::vector<std::uint8_t> out;
    for (const Json& event : events) {
        const Json* ev = event.Get("ev");
        const Json* data = event.Get("data");
        if (ev == nullptr || ev->text != kind || data == nullptr) {
            continue;
        }
        std::size_t count = data->items.size();
        if (const Json* n = event.Get("n"); cutToN && n != nullptr) {
            count = std::min<std::size_t>(count, static_cast<std::size_t>(std::max<long long>(n->number, 0)));
        }
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(static_cast<std::uint8_t>(data->items[i].number));
        }
    }
    return out;
}

}  // namespace

const Json* Json::Get(std::string_view name) const
{
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

std::optional<Json> ParseJson(std::string_view text, std::string& error)
{
    return Parser(text).Whole(error);
}

std::optional<std::vector<Json>> ParseTrace(const std::string& text, std::string& error)
{
    std::vector<Json> events;
    std::size_t at = 0;
    for (int line = 1; at < text.size(); ++line) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            error = "line " + std::to_string(line) + ": no line break at its end";
            return std::nullopt;
        }
        std::optional<Json> event = ParseJson(std::string_view(text).substr(at, end - at), error);
        if (!event || event->kind != Json::Kind::Object) {
            error = "line " + std::to_string(line) + ": " + (event ? "not an object" : error);
            return std::nullopt;
        }
        events.push_back(std::move(*event));
        at = end + 1;
    }
    return events;
}

std::vector<std::string> Kinds(const std::vector<Json>& events)
{
    std::vector<std::string> kinds;
    for (const Json& event : events) {
        const Json* ev = event.Get("ev");
        kinds.push_back(ev != nullptr ? ev->text : "");
    }
    return kinds;
}

std::vector<std::uint8_t> BytesWritten(const std::vector<Json>& events)
{
    return Concat(events, "write", true);
}

std::vector<std::uint8_t> BytesRead(const std::vector<Json>& events)
{
    return Concat(events, "read", false);
}

}  // namespace testing_support
