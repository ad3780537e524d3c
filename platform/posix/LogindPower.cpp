#include "LogindPower.h"

#include "../SystemPower.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::posix {

namespace {

constexpr const char* WHAT = "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key";
// What is still asked for when the whole lock is refused: a session that
// may not block the lid switch or the keys (a remote one, under some
// polkit rules) can mostly still block sleep and shutdown themselves.
constexpr const char* WHAT_WITHOUT_KEYS = "sleep:shutdown:idle";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, Unref>;

// Cancels the calls that share `cancellable` once `limit` has passed
// without Done(): GIO's blocking connect has no time-out of its own, and a
// bus that accepts the connection but never answers would hold it for ever.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : m_timer([this, cancellable, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_wake.wait_for(lock, limit, [this] { return m_done; })) {
                  g_cancellable_cancel(cancellable);
              }
          })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_timer.join();
    }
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
gint Remaining(std::chrono::steady_clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<gint>(std::max<long long>(left.count(), 1));
}

// The lock's descriptor, or -1 with `problem` saying why not. Tries `what`
// in order, the next one only when logind refused the one before; the
// whole exchange, the bus's Hello included, ends within `limit`. `held`
// says which one was granted.
int Inhibit(const std::string& who, const std::string& why, std::chrono::milliseconds limit,
            std::initializer_list<const char*> whats, const char*& held, std::string& problem)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    Deadline deadline(cancellable.get(), limit);
    GError* error = nullptr;
    auto failed = [&] {
        if (error != nullptr) {
            g_dbus_error_strip_remote_error(error);
            problem = error->message;
            g_clear_error(&error);
        }
        return -1;
    };

    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable.get(), &error);
    if (address == nullptr) {
        return failed();
    }
    // A connection of our own, closed as soon as the lock is in hand: the
    // lock lives in the descriptor, not in the connection. GIO's own Hello
    // on a message-bus connection takes neither the cancellable nor a time
    // limit, so the Hello is sent here, within the bound.
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable.get(), &error));
    g_free(address);
    if (!bus) {
        return failed();
    }
    struct Closed {
        GDBusConnection* bus;
        ~Closed() { g_dbus_connection_close(bus, nullptr, nullptr, nullptr); }
    } closed{bus.get()};
    GVariant* hello = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, Remaining(end), cancellable.get(), &error);
    if (hello == nullptr) {
        return failed();
    }
    g_variant_unref(hello);

    for (const char* what : whats) {
        GUnixFDList* received = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit", g_variant_new("(ssss)", what, who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, Remaining(end), nullptr, &received, cancellable.get(), &error);
        GObjectPtr<GUnixFDList> fds(received);
        if (reply == nullptr) {
            // Only a refusal is worth a smaller request: a bus that timed
            // out or went away would not answer that one either.
            const bool refused = error != nullptr && g_dbus_error_is_remote_error(error) &&
                                 !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
                                 !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
            failed();
            if (refused) {
                continue;
            }
            return -1;
        }
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        if (!fds) {
            problem = "logind sent no lock";
            return -1;
        }
        const int lock = g_unix_fd_list_get(fds.get(), index, &error);
        if (lock < 0) {
            return failed();
        }
        held = what;
        return lock;
    }
    return -1;
}

}  // namespace

LogindPower::LogindPower(std::string who, std::function<void(const std::string&)> unavailable,
                         std::chrono::milliseconds limit, std::function<void(const std::string&)> partial)
    : m_who(std::move(who)), m_unavailable(std::move(unavailable)), m_partial(std::move(partial)), m_limit(limit)
{
}

LogindPower::~LogindPower()
{
    Release();
}

bool LogindPower::Hold(std::string_view why)
{
    Release();
    std::string problem = "unknown";
    const char* held = nullptr;
    m_lock = Inhibit(m_who, std::string(why), m_limit, {WHAT, WHAT_WITHOUT_KEYS}, held, problem);
    if (m_lock < 0 && !m_told) {
        m_told = true;
        if (m_unavailable) {
            m_unavailable(problem);
        }
    } else if (m_lock >= 0 && held != WHAT && !m_toldPartly) {
        m_toldPartly = true;
        if (m_partial) {
            m_partial(problem);  // why the whole lock was refused
        }
    }
    return m_lock >= 0;
}

void LogindPower::Release()
{
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

}  // namespace platform::posix

namespace platform {

std::unique_ptr<Power> MakeSystemPower(std::string who, std::function<void(const std::string&)> unavailable,
                                       std::function<void(const std::string&)> partial)
{
    return std::make_unique<posix::LogindPower>(std::move(who), std::move(unavailable), posix::LogindPower::LIMIT,
                                                std::move(partial));
}

}  // namespace platform
