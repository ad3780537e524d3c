#pragma once

// What the power backends share of GIO's D-Bus: a connection of their own
// whose every step, the bus's Hello included, ends within a bound, so a
// missing, hung or silent bus costs the caller at most that long.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::posix::bus {

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, Unref>;

// Cancels the calls that share `cancellable` once `limit` has passed
// without the object's end: GIO's blocking connect has no time-out of its
// own, and a bus that accepts the connection but never answers would hold
// it for ever.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_timer;  // last: starts once the rest is ready
};

// Milliseconds left until `end`, at least 1: GIO reads 0 and -1 as its
// own default of 25 s.
gint Remaining(std::chrono::steady_clock::time_point end);

// A connection of our own to the bus at `address`, Hello said, or null with
// `error` set. GIO's own Hello on a message-bus connection takes neither
// the cancellable nor a time limit, so it is sent here, within the bound;
// GIO then knows nothing of the bus (no match rules of its own: AddMatch is
// the caller's).
GObjectPtr<GDBusConnection> Connect(const std::string& address, GCancellable* cancellable,
                                    std::chrono::steady_clock::time_point end, GError** error);

// Closes a connection without waiting for the bus.
void Close(GObjectPtr<GDBusConnection>& connection);

// The error's text without GIO's remote-error prefix; clears it.
std::string Words(GError*& error);

}  // namespace platform::posix::bus
