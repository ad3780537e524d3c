#pragma once

#include <string>

namespace testing_support {

// SHA-256 of the placeholder image that firmware/make_placeholder.py writes
// (firmware/README.md gives the same digest).
inline constexpr const char* PLACEHOLDER_SHA256 = "bfced5451032e1d9be8ff21f3bf0f61d3ca3cd24adb31a00af1219ff5c404d7d";

// Whether the image this test program carries is the placeholder, decided
// from its bytes and never from the flag the build recorded.
bool CarriesPlaceholderImage();

// The line a program named `program` prints first on every run when it
// carries the placeholder; empty when it carries a real image.
std::string ExpectedPlaceholderNotice(const std::string& program);

}  // namespace testing_support
