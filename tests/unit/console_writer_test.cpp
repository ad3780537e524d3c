// The console writer keeps the terminal off the upload: a terminal that
// takes nothing (Ctrl+S, a stalled remote link, a console in a selection)
// holds the writer's thread, never the sending.
#include "cli/CommandLine.h"
#include "cli/Interrupt.h"
#include "platform/Services.h"
#include "platform/console/ConsoleWriter.h"
#include "platform/console/StandardTerminal.h"
#include "support/MemoryTerminal.h"
#include "support/SimLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

using platform::console::ConsoleWriter;
using platform::console::Stream;
using testing_support::MemoryTerminal;

namespace {

// A terminal that takes nothing until it is let go. A write from the
// thread that runs the upload costs that thread the time the terminal is
// held (10 s of virtual time each); a write from any other thread waits
// for real, at most 20 s.
class HeldTerminal final : public platform::console::Terminal {
public:
    explicit HeldTerminal(platform::fake::VirtualClock* clock = nullptr)
        : m_clock(clock), m_upload(std::this_thread::get_id())
    {
    }

    void Write(Stream stream, std::string_view text) override { Take(stream, text, false); }
    void WriteRedraw(Stream stream, std::string_view text) override { Take(stream, text, true); }
    bool IsTerminal(Stream stream) const override { return stream == Stream::Err && errorIsTerminal; }
    std::optional<std::string> ReadLine() override { return std::nullopt; }
    int Columns() const override { return 80; }

    void LetGo()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }

    // What the terminal took, in order: "<stream>:<text>", redraws marked.
    std::vector<std::string> Taken()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }
    std::string Err()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }
    std::string Out()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }

    bool errorIsTerminal = false;

private:
    void Take(Stream stream, std::string_view text, bool redraw)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_held && std::this_thread::get_id() == m_upload) {
            if (m_clock != nullptr) {
                m_clock->Advance(10'000);
            }
        } else {
            m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return !m_held; });
        }
        const std::string name = stream == Stream::Out ? "out" : "err";
        m_taken.push_back(name + (redraw ? " redraw:" : ":") + std::string(text));
        (stream == Stream::Out ? m_out : m_err) += text;
    }

    platform::fake::VirtualClock* m_clock;
    std::thread::id m_upload;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = true;
    std::vector<std::string> m_taken;
    std::string m_out;
    std::string m_err;
};

TEST(ConsoleWriter, KeepsTheOrderAndLetsALaterRedrawReplaceOneNotYetOut)
{
    HeldTerminal terminal;
    {
        ConsoleWriter writer(terminal);
        writer.Write(Stream::Out, "first\n");  // the thread waits in it
        writer.WriteRedraw(Stream::Err, "\r 10% of a long line");
        writer.WriteRedraw(Stream::Err, "\r 20%");
        writer.Write(Stream::Err, "\nnext\n");
        writer.WriteRedraw(Stream::Err, "\r 30%");

        // Held: a wait for it ends when the give-up test says so, and what
        // is still waiting counts as not written.
        bool stop = false;
        writer.SetGiveUp([&stop] { return stop; });
        stop = true;
        EXPECT_FALSE(writer.Flush());
        EXPECT_TRUE(writer.WriteFailed(Stream::Out));
        EXPECT_EQ(writer.ReadLine(), std::nullopt);  // no read before the prompt is out
        stop = false;
        terminal.LetGo();
        EXPECT_TRUE(writer.Flush());
        EXPECT_FALSE(writer.WriteFailed(Stream::Out));
    }
    const std::vector<std::string> expected = {
        "out:first\n",
        // The replaced line is blanked as far as the one it replaced reached.
        "err redraw:\r 20%               ",
        "err:\nnext\n",
        "err redraw:\r 30%",
    };
    EXPECT_EQ(terminal.Taken(), expected);
}

// The whole update, in virtual time, through the writer to a terminal that
// takes nothing until the port is closed: the scanner sees every byte at
// the very times it sees them with a free terminal, and the texts arrive
// in full afterwards.
TEST(ConsoleWriter, AHeldTerminalLeavesTheUploadsTimingAsWithAFreeOne)
{
    struct Run {
        int status = -1;
        std::vector<std::string> events;  // "<ms> <what the scanner saw>"
        std::string out;
        std::string err;
    };
    const auto update = [](bool errorIsTerminal, bool held) {
        sim::ScannerConfig config;
        config.mode = sim::ScannerMode::Update;
        test::SimLine line(config, 5);
        line.clock.SetCostPerTick(1);  // the sync wait polls without sleeping
        platform::ScopedServices services{line.clock, line.ports};
        Run run;
        HeldTerminal heldTerminal(&line.clock);
        heldTerminal.errorIsTerminal = errorIsTerminal;
        line.model.OnEvent([&](std::uint64_t now, const std::string& text) {
            run.events.push_back(std::to_string(now) + " " + text);
            if (text == "port closed") {
                heldTerminal.LetGo();
            }
        });
        const std::vector<std::string> args = {"update", "-p", "COM5", "-y", "--skip-test"};
        if (held) {
            ConsoleWriter writer(heldTerminal);
            run.status = cli::RunCommandLine(args, writer);
            run.out = heldTerminal.Out();
            run.err = heldTerminal.Err();
        } else {
            MemoryTerminal free;
            free.errorIsTerminal = errorIsTerminal;
            free.columns = 80;
            run.status = cli::RunCommandLine(args, free);
            run.out = free.out;
            run.err = free.err;
        }
        cli::ClearInterrupt();
        return run;
    };
    for (const bool errorIsTerminal : {false, true}) {
        SCOPED_TRACE(errorIsTerminal ? "a bar on a terminal" : "a line each tenth");
        const Run free = update(errorIsTerminal, false);
        const Run held = update(errorIsTerminal, true);
        ASSERT_EQ(free.status, 0) << free.err;
        EXPECT_EQ(held.status, 0) << held.err;
        EXPECT_EQ(held.events, free.events);
        EXPECT_EQ(held.out, free.out);
        if (errorIsTerminal) {
            // Redraws the terminal could not take are dropped; the last
            // line it shows is the one of the end.
            const std::size_t last = held.err.rfind('\r');
            ASSERT_NE(last, std::string::npos) << held.err;
            EXPECT_NE(held.err.find("100%  27038/27038 bytes", last), std::string::npos) << held.err.substr(last);
        } else {
            EXPECT_EQ(held.err, free.err);
        }
    }
}

}  // namespace

#ifndef _WIN32
namespace {

// The program's standard input, a pipe for the test's span.
class PipedInput {
public:
    PipedInput() : m_saved(::dup(STDIN_FILENO))
    {
        if (::pipe(m_pipe) == 0) {
            ::dup2(m_pipe[0], STDIN_FILENO);
        }
    }
    ~PipedInput()
    {
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
    void Type(std::string_view text) { EXPECT_EQ(::write(m_pipe[1], text.data(), text.size()), ssize_t(text.size())); }

private:
    int m_saved;
    int m_pipe[2] = {-1, -1};
};

}  // namespace

// A line is read to its end, and what follows waits for the next question.
// A Ctrl+C whose handler ran before the read began (the prompt is written
// by another thread, so that can happen) still ends the read.
TEST(StandardTerminal, ReadsOneLineAtATimeAndGivesUpWhenAsked)
{
    PipedInput input;
    platform::console::StandardTerminal terminal;
    input.Type("y\r\nrest\n");
    EXPECT_EQ(terminal.ReadLine(), std::optional<std::string>("y"));
    EXPECT_EQ(terminal.ReadLine(), std::optional<std::string>("rest"));

    terminal.SetGiveUp([] { return true; });
    auto read = std::async(std::launch::async, [&] { return terminal.ReadLine(); });
    const bool ended = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!ended) {
        input.Type("\n");  // lets the read go
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(read.get(), std::nullopt);
    terminal.SetGiveUp({});
}
#endif
