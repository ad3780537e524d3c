#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// The run's trace: what an owner can send when an update fails. One event a
// line (JSON lines), each stamped with the microseconds since the trace
// began. Nothing is recorded, and nothing costs more than a check of
// Enabled(), unless a trace was started. Recording never blocks: the lines
// are written to their file off the caller's thread.
namespace platform::trace {

// Whether a trace is being written. Callers that must build costly fields
// check it first.
bool Enabled();

// One field of an event: its name and its value as JSON text (see the
// helpers below).
using Field = std::pair<std::string_view, std::string>;

// Records one event of `kind` ("write", "read", "holders", ...) with its
// fields. Safe from any thread; does nothing when no trace is on.
void Record(std::string_view kind, std::initializer_list<Field> fields);

// JSON values for fields.
std::string Str(std::string_view text);  // a string, escaped
std::string Num(long long value);
std::string Bool(bool value);
std::string Bytes(const std::uint8_t* data, std::size_t count);  // [1,2,3]

}  // namespace platform::trace
