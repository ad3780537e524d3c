#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::console {

// The standard streams of a console program.
enum class Stream { In, Out, Err };

// What the console window system needs of the console: two streams to write
// to, one to read lines from, and whether each is an interactive terminal.
// Backends: StandardTerminal (the program's own streams) and, in tests, one
// in memory.
class Terminal {
public:
    virtual ~Terminal() = default;

    // Writes `text` to Stream::Out or Stream::Err, at once (unbuffered).
    virtual void Write(Stream stream, std::string_view text) = 0;

    // Writes a redraw of the live line (a progress bar), which a later
    // redraw may replace while it has not gone out yet.
    virtual void WriteRedraw(Stream stream, std::string_view text) { Write(stream, text); }

    // Whether `stream` is an interactive terminal (not a file, pipe or null
    // device).
    virtual bool IsTerminal(Stream stream) const = 0;

    // One line from standard input, without its line break. Nothing at the
    // end of the input, on a read error, or when a signal cut the read short.
    virtual std::optional<std::string> ReadLine() = 0;

    // The width of the terminal on standard error in columns, asked anew
    // each time (the user may resize it); 0 when unknown.
    virtual int Columns() const { return 0; }

    // Whether a write to `stream` has failed so far (a full disk, a reader
    // that went away).
    virtual bool WriteFailed(Stream) const { return false; }

    // What a wait for the terminal to take the output, or for a line to be
    // typed, asks now and then: true stops the wait (Ctrl+C). Only a
    // terminal that writes behind the caller's back, or reads a real input,
    // waits at all.
    virtual void SetGiveUp(std::function<bool()>) {}

    // Waits until everything written so far is out; false when the wait
    // was given up (see SetGiveUp).
    virtual bool Flush() const { return true; }
};

}  // namespace platform::console
