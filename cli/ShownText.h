#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// Text that comes from outside the program (process names, USB strings,
// link targets, paths and port names given) as it may be shown on a
// terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become visible escapes such as \x1b, so such text can neither move the
// cursor, recolour, nor forge a line. Valid UTF-8 otherwise stays as it is.
std::string Shown(std::string_view text);

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it does not start with one (a stray continuation byte, an overlong
// encoding, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(std::string_view text);

// The code point of a valid sequence of `length` bytes.
char32_t Utf8CodePoint(std::string_view text, std::size_t length);

}  // namespace cli
