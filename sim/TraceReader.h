#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads a trace written by `vrt58-dsp-update --trace FILE` (or the window
// program under VRT58_TRACE): JSON lines, the format docs/trace-format.md
// fixes. The whole file is checked before anything of it is handed out, so a
// damaged trace serves nothing at all.
namespace sim::trace {

// The formats this reader knows.
inline constexpr int kFormat = 1;
// A larger file is refused without being read.
inline constexpr std::uint64_t kMaxFileBytes = 8ull << 20;

// One line of the trace, with what a replay needs of it.
struct Event {
    int line = 0;               // 1-based
    std::int64_t t = 0;         // microseconds since the trace began
    std::string kind;           // the `ev`
    // write: the bytes moved (`data` cut to `n`); read: the bytes got.
    std::vector<std::uint8_t> data;
    std::int64_t offered = 0;   // write: bytes offered (the size of `data` in the file)
    std::int64_t want = 0;      // read: bytes asked
    bool ok = true;             // write, read, open: the call's result
    std::int64_t port = 0;      // write, read, open: which open of the run (0: not said)
    std::int64_t status = 0;    // end: the run's exit status
    std::string cause;          // end: why it ended
    std::vector<std::string> texts;  // end: what was shown
    std::int64_t dropped = 0;   // end: events the writer lost
};

struct Trace {
    int format = 0;
    std::string program;
    std::string version;
    std::string system;
    std::vector<std::string> args;
    std::vector<Event> events;  // every line, the `trace` event first
};

// What is wrong with a file, and where.
struct Error {
    int line = 0;        // 1-based; 0 when the file as a whole is at fault
    std::string cause;

    // "line 12: <cause>", or the cause alone.
    std::string Text() const;
};

// Checks and reads a whole trace held in memory. Nothing when it is
// damaged, with `error` set to the first fault.
std::optional<Trace> Parse(std::string_view text, Error& error);

// Reads the file at `path`: refused unread when over kMaxFileBytes.
std::optional<Trace> Load(const std::string& path, Error& error);

}  // namespace sim::trace
