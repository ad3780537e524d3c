#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads a trace file's lines back, strictly, for the tests that check what
// was recorded: each line must be one whole JSON object.
namespace testing_support {

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    long long number = 0;  // integers only: the trace has no other numbers
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;

    // The field `name` of an object; null when there is none.
    const Json* Get(std::string_view name) const;
};

// The JSON value that is the whole of `text`; nothing, with `error` set,
// when it is not one.
std::optional<Json> ParseJson(std::string_view text, std::string& error);

// Each line of `text` (every line ended by '\n'); nothing, with `error`
// naming the line, when one is not a JSON object.
std::optional<std::vector<Json>> ParseTrace(const std::string& text, std::string& error);

// The event kinds ("ev") of `events`, in order.
std::vector<std::string> Kinds(const std::vector<Json>& events);

// What the program sent (the `data` of the write events, cut to each one's
// `n`) or read (the `data` of the read events), in order.
std::vector<std::uint8_t> BytesWritten(const std::vector<Json>& events);
std::vector<std::uint8_t> BytesRead(const std::vector<Json>& events);

}  // namespace testing_support
