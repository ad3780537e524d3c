#pragma once

#include <string>

namespace cli {

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace cli
