#pragma once

#include "Power.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

// This system's way of holding off sleep and shutdown, shown to the user
// as coming from `who` (the program's name). `unavailable` hears once, with
// the system's words, that nothing can be held here (no logind, say); the
// work goes on without it. `partial` hears once, with the system's words,
// that the lid switch and the sleep and power keys could not be held while
// sleep and shutdown are. Only the programs link this.
std::unique_ptr<Power> MakeSystemPower(std::string who, std::function<void(const std::string&)> unavailable = {},
                                       std::function<void(const std::string&)> partial = {});

}  // namespace platform
