// This tree's programs say what they carry, before anything is pressed:
// the placeholder's notice on every start, and in the command line's
// version text. Decided from the carried bytes, not the recorded flag.
#include "support/PlaceholderBuild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// What `command` writes, with its status.
std::string Output(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    status = ::pclose(pipe);
    return out;
}

TEST(PlaceholderBuild, TheWindowProgramStartsWithTheNotice)
{
    const std::string program = std::string(VRT_BUILD_DIR) + "/VRT58DSPUpdater";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << "built without the window program";
    }
    // Without a display it stops right after the notice; its standard
    // error is all it writes.
    int status = 0;
    const std::string err = Output("env -u DISPLAY -u WAYLAND_DISPLAY " + program + " 2>&1 >/dev/null", status);
    const std::string notice = testing_support::ExpectedPlaceholderNotice("VRT58DSPUpdater");
    EXPECT_EQ(err.substr(0, notice.size()), notice) << err;
    EXPECT_EQ(err.substr(notice.size()), "VRT58DSPUpdater: cannot open the display\n");
}

TEST(PlaceholderBuild, TheCommandLineSaysSoInItsVersion)
{
    int status = 0;
    const std::string out = Output(std::string(VRT_BUILD_DIR) + "/vrt58-dsp-update --version 2>&1", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("PLACEHOLDER") != std::string::npos, testing_support::CarriesPlaceholderImage()) << out;
}

}  // namespace
