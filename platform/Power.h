#pragma once

#include <string_view>

namespace platform {

// The machine's own ways of stopping a program part way: sleep (idle,
// the lid, the power keys), shutdown, restart and log-off. One backend
// per system; tests record what is asked of it.
class Power {
public:
    virtual ~Power() = default;

    // Holds them all off until Release, telling the user `why` where the
    // system shows it. False when this machine offers no way to: the
    // caller goes on all the same.
    virtual bool Hold(std::string_view why) = 0;

    // Lets them happen again. Harmless when nothing is held.
    virtual void Release() = 0;
};

}  // namespace platform
