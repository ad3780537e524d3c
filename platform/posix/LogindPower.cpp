#include "LogindPower.h"

#include "../SystemPower.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::posix {

namespace {

constexpr const char* WHAT = "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key";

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

// The lock's descriptor, or -1 with `problem` saying why not.
int Inhibit(const std::string& who, const std::string& why, std::chrono::milliseconds limit, std::string& problem)
{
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
    // lock lives in the descriptor, not in the connection.
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), &error));
    g_free(address);
    if (!bus) {
        return failed();
    }
    GUnixFDList* received = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", WHAT, who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &received,
        cancellable.get(), &error);
    GObjectPtr<GUnixFDList> fds(received);
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    if (reply == nullptr) {
        return failed();
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (!fds) {
        problem = "logind sent no lock";
        return -1;
    }
    const int lock = g_unix_fd_list_get(fds.get(), index, &error);
    return lock >= 0 ? lock : failed();
}

}  // namespace

LogindPower::LogindPower(std::string who, std::function<void(const std::string&)> unavailable,
                         std::chrono::milliseconds limit)
    : m_who(std::move(who)), m_unavailable(std::move(unavailable)), m_limit(limit)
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
    m_lock = Inhibit(m_who, std::string(why), m_limit, problem);
    if (m_lock < 0 && !m_told) {
        m_told = true;
        if (m_unavailable) {
            m_unavailable(problem);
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

std::unique_ptr<Power> MakeSystemPower(std::string who, std::function<void(const std::string&)> unavailable)
{
    return std::make_unique<posix::LogindPower>(std::move(who), std::move(unavailable));
}

}  // namespace platform
