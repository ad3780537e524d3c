#include "BusCalls.h"

#include <algorithm>

namespace platform::posix::bus {

Deadline::Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
    : m_timer([this, cancellable, limit] {
          std::unique_lock lock(m_mutex);
          if (!m_wake.wait_for(lock, limit, [this] { return m_done; })) {
              g_cancellable_cancel(cancellable);
          }
      })
{
}

Deadline::~Deadline()
{
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_one();
    m_timer.join();
}

gint Remaining(std::chrono::steady_clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<gint>(std::max<long long>(left.count(), 1));
}

GObjectPtr<GDBusConnection> Connect(const std::string& address, GCancellable* cancellable,
                                    std::chrono::steady_clock::time_point end, GError** error)
{
    GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable, error));
    if (!connection) {
        return connection;
    }
    GVariant* hello = g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, Remaining(end), cancellable, error);
    if (hello == nullptr) {
        Close(connection);
        return connection;
    }
    g_variant_unref(hello);
    return connection;
}

void Close(GObjectPtr<GDBusConnection>& connection)
{
    if (connection) {
        g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
        connection.reset();
    }
}

std::string Words(GError*& error)
{
    if (error == nullptr) {
        return "unknown";
    }
    g_dbus_error_strip_remote_error(error);
    std::string words = error->message;
    g_clear_error(&error);
    return words;
}

}  // namespace platform::posix::bus
