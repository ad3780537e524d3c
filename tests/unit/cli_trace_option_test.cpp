// --trace FILE goes with every command, and a traced run that opens no port
// still says what it was asked and what it showed.
#include "cli/CliArguments.h"
#include "cli/CommandLine.h"
#include "platform/Trace.h"
#include "support/MemoryTerminal.h"
#include "support/TraceLines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using testing_support::Json;

TEST(CliTraceOption, EveryCommandTakesATraceFile)
{
    const std::vector<std::vector<std::string>> accepted = {
        {"test", "--port", "COM5", "--trace", "t.jsonl"},
        {"--trace=t.jsonl", "update", "--port", "COM5", "--skip-test"},
        {"detect", "--trace", "t.jsonl"},
        {"list-ports", "--json", "--trace", "t.jsonl"},
        {"help", "update", "--trace", "t.jsonl"},
        {"--version", "--trace", "t.jsonl"},
    };
    for (const auto& args : accepted) {
        std::string error;
        const auto parsed = cli::CliArguments::Parse(args, error);
        ASSERT_TRUE(parsed) << args.front() << ": " << error;
        EXPECT_EQ(parsed->traceFile, "t.jsonl");
    }
    struct Refused {
        std::vector<std::string> args;
        std::string error;
    };
    const Refused refused[] = {
        {{"detect", "--trace"}, "--trace needs a value"},
        {{"detect", "--trace="}, "--trace needs a file"},
        {{"detect", "--trace", "a", "--trace", "b"}, "--trace is given more than once"},
    };
    for (const Refused& r : refused) {
        std::string error;
        EXPECT_FALSE(cli::CliArguments::Parse(r.args, error));
        EXPECT_EQ(error, r.error);
    }
    std::string error;
    EXPECT_EQ(cli::CliArguments::Parse({"detect"}, error)->traceFile, "");
}

TEST(CliTraceOption, AHelpRunIsTracedWithItsTextAndNoFolderOfTheComputer)
{
    const auto folder = std::filesystem::temp_directory_path() /
                        ("cli_trace_option_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "help.jsonl").string();
    testing_support::MemoryTerminal terminal;
    EXPECT_EQ(cli::RunCommandLine({"help", "test", "--trace", path}, terminal), 0);
    EXPECT_FALSE(platform::trace::Enabled());
    std::stringstream text;
    {
        std::ifstream file(path, std::ios::binary);
        text << file.rdbuf();
    }
    std::filesystem::remove_all(folder);

    std::string error;
    const auto events = testing_support::ParseTrace(text.str(), error);
    ASSERT_TRUE(events) << error;
    EXPECT_EQ(testing_support::Kinds(*events), (std::vector<std::string>{"trace", "end"}));
    std::vector<std::string> args;
    for (const Json& arg : events->front().Get("args")->items) {
        args.push_back(arg.text);
    }
    EXPECT_EQ(args, (std::vector<std::string>{"help", "test", "--trace", "help.jsonl"}));
    EXPECT_EQ(text.str().find(folder.string()), std::string::npos);
    const Json& end = events->back();
    EXPECT_EQ(end.Get("status")->number, 0);
    EXPECT_EQ(end.Get("cause")->text, "done");
    ASSERT_EQ(end.Get("texts")->items.size(), 1u);
    EXPECT_EQ(end.Get("texts")->items[0].text, terminal.out);
    EXPECT_NE(terminal.out.find("--trace FILE"), std::string::npos);
}

#ifndef _WIN32
TEST(CliTraceOption, TheTextsShownNameNoFolderOfTheUser)
{
    // list-ports shows where the port map folder is: the trace names it by
    // its variable.
    const auto home = std::filesystem::temp_directory_path() /
                      ("cli_trace_home_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(home);
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const std::string path = (home / "ports.jsonl").string();
    testing_support::MemoryTerminal terminal;
    EXPECT_EQ(cli::RunCommandLine({"list-ports", "--trace", path}, terminal), 0);
    before != nullptr ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    std::stringstream text;
    {
        std::ifstream file(path, std::ios::binary);
        text << file.rdbuf();
    }
    std::filesystem::remove_all(home);
    ASSERT_NE(terminal.out.find(home.string()), std::string::npos) << "shown as it is";
    EXPECT_EQ(text.str().find(home.string()), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("$XDG_CONFIG_HOME/vrt58-dsp-updater/ports"), std::string::npos);
}
#endif

}  // namespace
