#pragma once

#include "TraceReader.h"
#include "platform/fake/FakeCommDevice.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The scanner's side of a recorded trace, played back to the program: the
// bytes of each `read` event are handed over once the program has sent
// everything the trace's `write` events hold before it (and opened the port
// as often as the trace did), as long after that as they came in the trace.
// What the program sends is compared with the trace's writes byte by byte;
// the first difference ends the replay.
//
// A call that failed in the trace with nothing moved on the line after it is
// played as the device going away there, the failure a pseudo-terminal can
// show. Other failed calls serve what they got and nothing more.
//
// Times are milliseconds, as for every LinePeer.
class Replay final : public platform::fake::LinePeer {
public:
    enum class Outcome {
        Running,
        Matched,   // the program sent exactly what the trace holds
        Differs,   // it sent another byte, or one beyond the trace's end
        Stopped,   // it stopped short of what the trace holds
    };

    struct Options {
        // How long the program may leave the line quiet beyond the longest
        // time the line was quiet in the trace before the replay ends. Until the program first opens
        // the port the replay waits, as the simulator does.
        std::uint64_t idleMs = 10'000;
    };

    Replay(const trace::Trace& trace, Options options, std::uint64_t now = 0);

    // Why a sound trace still cannot be replayed: events lost while it was
    // written, or several ports in use at once (detect). Nothing when it can.
    static std::optional<trace::Error> CannotReplay(const trace::Trace& trace);

    void FromPc(std::span<const std::uint8_t> bytes, std::uint64_t now) override;
    std::vector<std::uint8_t> ToPc(std::uint64_t now) override;
    bool HungUp(std::uint64_t now) const override;
    std::uint64_t NextEvent(std::uint64_t now) const override;
    void PortOpened(std::uint64_t now) override;
    void PortClosed(std::uint64_t now) override;

    Outcome Result() const { return m_outcome; }
    // One line on how the replay ended (empty while it runs).
    const std::string& Report() const { return m_report; }

    // What the trace holds: bytes the program is to send, bytes served.
    std::uint64_t ExpectedBytes() const { return m_expected.size(); }
    std::uint64_t ServedBytes() const { return m_servedBytes; }
    std::uint64_t ToServeBytes() const { return m_toServe; }
    std::uint64_t ReceivedBytes() const { return m_received; }

    // A line for each thing the replay does, with its time.
    void OnEvent(std::function<void(std::uint64_t, const std::string&)> sink) { m_sink = std::move(sink); }

private:
    // The bytes of one read event, or the device going away.
    struct Serve {
        int line = 0;
        std::uint64_t afterBytes = 0;  // of the program's, before it
        int afterOpens = 0;            // opens of the port before it
        std::int64_t anchorT = 0;      // trace time of the last write or open before it
        std::int64_t t = 0;
        std::vector<std::uint8_t> data;
        bool hangUp = false;
    };
    // Where a byte the program sends comes from in the trace.
    struct Segment {
        int line = 0;
        std::uint64_t start = 0;  // offset in all the program sends
        std::uint64_t size = 0;
    };

    void Emit(std::uint64_t now, const std::string& text);
    void Finish(Outcome outcome, std::string report, std::uint64_t now);
    void Advance(std::uint64_t now);
    bool GateOpen(const Serve& serve) const;
    std::uint64_t GateAt(const Serve& serve) const;
    std::uint64_t DueAt(const Serve& serve) const;
    bool AllDone() const;
    std::string Position(std::uint64_t offset) const;

    std::vector<std::uint8_t> m_expected;
    std::vector<Segment> m_segments;
    std::vector<Serve> m_serves;
    std::size_t m_next = 0;          // the next serve
    int m_opensExpected = 0;
    std::uint64_t m_quietLimitMs = 0;

    std::uint64_t m_received = 0;
    std::uint64_t m_servedBytes = 0;
    std::uint64_t m_toServe = 0;
    int m_opens = 0;
    bool m_pcOpen = false;
    bool m_goneAway = false;
    std::uint64_t m_lastActivity = 0;

    // When the program's bytes reached each total (one entry a delivery),
    // and when it opened the port each time: the moments gates opened.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_arrivals;
    std::vector<std::uint64_t> m_openTimes;
    std::vector<std::uint8_t> m_pending;  // served, not yet handed over

    Outcome m_outcome = Outcome::Running;
    std::string m_report;
    std::function<void(std::uint64_t, const std::string&)> m_sink;
};

}  // namespace sim
