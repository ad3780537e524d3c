#include "PlaceholderBuild.h"

#include "firmware/FirmwareImage.h"
#include "sim/Sha256.h"

#include <span>

namespace testing_support {

bool CarriesPlaceholderImage()
{
    sim::Sha256 digest;
    digest.Update(std::span(g_firmwareImage.payload, g_firmwareImage.length));
    return digest.Hex() == PLACEHOLDER_SHA256;
}

std::string ExpectedPlaceholderNotice(const std::string& program)
{
    if (!CarriesPlaceholderImage()) {
        return {};
    }
    return program +
           ": this build carries a placeholder instead of DSP firmware 1.4 and sends it only to the scanner "
           "simulator; see firmware/README.md of its source.\n";
}

}  // namespace testing_support
