// A log-off or restart asked for while VRT58DSPUpdater.exe or
// vrt58-dsp-update.exe uploads on a desktop waits for the upload; asked for
// afterwards, it ends the program. Under Wine,
// `wineboot --end-session` asks every program of the session, then ends
// those that agreed: this test has a Wine prefix of its own, so the other
// tests' programs are not asked.
#include "support/WinePrefix.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

const std::string EXE = WinePrefix::WindowsBuild() + "/VRT58DSPUpdater.exe";
const std::string CLI = WinePrefix::WindowsBuild() + "/vrt58-dsp-update.exe";
const std::string SIM = VRT_BUILD_DIR "/vrt58-sim";
const std::string IMAGE = VRT_SOURCE_DIR "/firmware/dsp-1.4.bin";
const std::string PREFIX_SCRIPT = VRT_SOURCE_DIR "/tests/windows/wine-prefix";
const std::string STATE = VRT_BUILD_DIR "/tests/windows/end-session-prefix.path";
const std::string MAIN_TITLE = "^VRT-58 DSP Update Utility 1.4$";
const std::string BOX_TITLE = "^VRT58DSPUpdater$";
const std::string PROGRESS_TITLE = "^Updating DSP$";
constexpr int COM = 1;
constexpr int START_SECONDS = 30;

class EndSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (access(EXE.c_str(), F_OK) != 0) {
            return;
        }
        s_display = std::make_unique<XvfbDisplay>();
        RunProgram({PREFIX_SCRIPT, "setup", STATE}, 120, &s_setupStatus);
    }
    static void TearDownTestSuite()
    {
        if (s_setupStatus == 0) {
            RunProgram({PREFIX_SCRIPT, "cleanup", STATE}, 60);
        }
        s_display.reset();
    }

    void SetUp() override
    {
        if (access(EXE.c_str(), F_OK) != 0) {
            GTEST_SKIP() << "no " << EXE << " (scripts/build-windows makes it)";
        }
        ASSERT_TRUE(s_display->Ok()) << s_display->Error();
        ASSERT_EQ(s_setupStatus, 0) << "no Wine prefix of the test's own";
        m_prefix = std::make_unique<WinePrefix>(STATE);
        ASSERT_TRUE(m_prefix->Ok()) << m_prefix->Error();
        setenv("XDG_CONFIG_HOME", m_prefix->ConfigHome().c_str(), 1);
    }

    void TearDown() override
    {
        app.reset();
        sim.reset();
        if (m_prefix && m_prefix->Ok()) {
            m_prefix->DetachPort(COM);
        }
    }

    // wineboot's answer to a request to end the session.
    int EndSession()
    {
        int status = -1;
        RunProgram(m_prefix->Command("wineboot", {"--end-session"}), 60, &status);
        return status;
    }

    static std::unique_ptr<XvfbDisplay> s_display;
    static int s_setupStatus;
    std::unique_ptr<WinePrefix> m_prefix;
    std::unique_ptr<ChildProgram> sim;
    std::unique_ptr<ChildProgram> app;
};

// Waits up to `ms` for a line of `program` that holds `part`.
bool WaitForPart(ChildProgram& program, const std::string& part, int ms)
{
    for (int waited = 0; waited <= ms; waited += 50) {
        if (Any(program.Lines(), part)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::unique_ptr<XvfbDisplay> EndSessionTest::s_display;
int EndSessionTest::s_setupStatus = -1;

TEST_F(EndSessionTest, RefusedDuringTheUploadThenEndsTheProgram)
{
    sim = std::make_unique<ChildProgram>(
        Lines{SIM, "--port", std::to_string(COM), "--mode", "auto", "--expect", IMAGE, "--exit-after-update"});
    ASSERT_TRUE(sim->Started());
    for (int i = 0; i < 50 && access(m_prefix->PortLink(COM).c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    app = std::make_unique<ChildProgram>(m_prefix->Command(EXE));
    ASSERT_TRUE(app->Started());
    const std::string warning = FindWindow(BOX_TITLE, START_SECONDS);
    ASSERT_FALSE(warning.empty()) << "no warning box";
    ASSERT_TRUE(PressKeys(warning, {"y"}));
    const std::string main = FindWindow(MAIN_TITLE, START_SECONDS);
    ASSERT_FALSE(main.empty());

    // TEST (EXIT has the focus; Tab, Tab reaches it), its box, then UPDATE.
    ASSERT_TRUE(PressKeys(main, {"Tab", "Tab", "Return"}));
    const std::string box = FindWindow(BOX_TITLE, 20);
    ASSERT_FALSE(box.empty()) << "no version box";
    ASSERT_TRUE(PressKeys(box, {"Return"}));
    ASSERT_TRUE(WaitGone(BOX_TITLE));
    ASSERT_TRUE(ClickControl(main, 261, 204, 65, 14));
    ASSERT_FALSE(FindWindow(PROGRESS_TITLE, 15).empty()) << "no progress window";
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const int refused = EndSession();
    EXPECT_NE(refused, 0) << "wineboot reported the session ended";
    EXPECT_TRUE(Visible(PROGRESS_TITLE)) << "the program ended part way";
    EXPECT_EQ(sim->Finish(90000), 0) << "the simulator did not confirm the image";
    EXPECT_TRUE(Any(sim->Lines(), "image matches the expected payload (27038 bytes)"));
    ASSERT_TRUE(WaitGone(PROGRESS_TITLE, 30));
    ASSERT_TRUE(Visible(MAIN_TITLE));

    EXPECT_EQ(EndSession(), 0);
    EXPECT_EQ(app->Finish(20000), 0);
}

// The command line shows the program's own progress window for the upload
// on a desktop (Wine's is one): it is there while the image goes out,
// refuses, and is gone after. Wine shows no reason on a shutdown screen,
// nor sends the console's own events: the win32 tests take those, and a
// session without a desktop, through doubles.
TEST_F(EndSessionTest, CommandLineRefusedDuringTheUpload)
{
    sim = std::make_unique<ChildProgram>(
        Lines{SIM, "--port", std::to_string(COM), "--mode", "update", "--expect", IMAGE, "--exit-after-update"});
    ASSERT_TRUE(sim->Started());
    for (int i = 0; i < 50 && access(m_prefix->PortLink(COM).c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    app = std::make_unique<ChildProgram>(
        m_prefix->Command(CLI, {"update", "--port", "COM" + std::to_string(COM), "--skip-test", "--yes"}));
    ASSERT_TRUE(app->Started());
    ASSERT_TRUE(WaitForPart(*sim, "image started", START_SECONDS * 1000)) << "the upload did not begin";
    EXPECT_FALSE(FindWindow(PROGRESS_TITLE, 10).empty()) << "no progress window during the upload";

    EXPECT_NE(EndSession(), 0) << "wineboot reported the session ended";
    EXPECT_EQ(sim->Finish(90000), 0) << "the simulator did not confirm the image";
    EXPECT_TRUE(Any(sim->Lines(), "image matches the expected payload (27038 bytes)"));
    EXPECT_EQ(app->Finish(20000), 0);
    EXPECT_TRUE(WaitGone(PROGRESS_TITLE, 10)) << "the progress window outlived the upload";

    // Afterwards nothing holds the session.
    EXPECT_EQ(EndSession(), 0);
}

}  // namespace
