#include "DesktopInhibit.h"

#include "BusCalls.h"

#include "../Trace.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform::posix {

namespace {

using bus::GObjectPtr;
using Steady = std::chrono::steady_clock;

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_INHIBIT = "org.freedesktop.portal.Inhibit";
constexpr const char* PORTAL_REQUEST = "org.freedesktop.portal.Request";
constexpr const char* SESSION_MANAGER = "org.gnome.SessionManager";
constexpr const char* SESSION_MANAGER_PATH = "/org/gnome/SessionManager";

// What the inhibitor holds off, in both services' numbering.
constexpr guint32 LOGOUT = 1;
constexpr guint32 SUSPEND = 4;

// The session bus's address, or empty where none is known. GIO's own
// lookup would fall back to starting a bus (X11 autolaunch): not for this.
std::string SessionBusAddress()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string path = std::string(runtime) + "/bus";
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(path.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

void TraceLock(const char* lock, bool held, const std::string& answer)
{
    if (trace::Enabled()) {
        trace::Record("power", {{"held", trace::Bool(held)},
                                {"answer", trace::Str(answer)},
                                {"held_off", held ? "[\"logout\",\"suspend\"]" : "[]"},
                                {"lock", trace::Str(lock)}});
    }
}

// A call to a service that must already run; its answer, or null with
// `problem` set.
GVariant* Call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* answer, Steady::time_point end,
               GCancellable* cancellable, std::string& problem)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, answer,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, bus::Remaining(end), cancellable,
                                                  &error);
    if (reply == nullptr) {
        problem = bus::Words(error);
    }
    return reply;
}

}  // namespace

struct DesktopInhibitor::Held {
    GObjectPtr<GDBusConnection> connection;
    std::string request;      // the portal's request object: closed to let go
    guint32 cookie = 0;       // or the session manager's cookie
};

DesktopInhibitor::DesktopInhibitor(std::string who, std::chrono::milliseconds limit)
    : m_who(std::move(who)), m_limit(limit)
{
}

DesktopInhibitor::~DesktopInhibitor()
{
    Release();
}

bool DesktopInhibitor::Hold(std::string_view why)
{
    Release();
    const std::string address = SessionBusAddress();
    if (address.empty()) {
        TraceLock("desktop", false, "no session bus");
        return false;
    }
    const auto end = Steady::now() + m_limit;
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    bus::Deadline deadline(cancellable.get(), m_limit);
    GError* error = nullptr;
    auto held = std::make_unique<Held>();
    held->connection = bus::Connect(address, cancellable.get(), end, &error);
    if (!held->connection) {
        TraceLock("desktop", false, bus::Words(error));
        return false;
    }
    const std::string reason(why);

    std::string problem;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
    GVariant* reply = Call(held->connection.get(), PORTAL, PORTAL_PATH, PORTAL_INHIBIT, "Inhibit",
                           g_variant_new("(su@a{sv})", "", LOGOUT | SUSPEND, g_variant_builder_end(&options)),
                           G_VARIANT_TYPE("(o)"), end, cancellable.get(), problem);
    if (reply != nullptr) {
        const gchar* request = nullptr;
        g_variant_get(reply, "(&o)", &request);
        held->request = request;
        g_variant_unref(reply);
        TraceLock("desktop portal", true, "granted");
        m_held = std::move(held);
        return true;
    }
    const std::string portalProblem = problem;
    reply = Call(held->connection.get(), SESSION_MANAGER, SESSION_MANAGER_PATH, SESSION_MANAGER, "Inhibit",
                 g_variant_new("(susu)", m_who.c_str(), 0u, reason.c_str(), LOGOUT | SUSPEND), G_VARIANT_TYPE("(u)"),
                 end, cancellable.get(), problem);
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &held->cookie);
        g_variant_unref(reply);
        TraceLock("session manager", true, "granted");
        m_held = std::move(held);
        return true;
    }
    TraceLock("desktop", false, "portal: " + portalProblem + "; session manager: " + problem);
    bus::Close(held->connection);
    return false;
}

void DesktopInhibitor::Release()
{
    if (!m_held) {
        return;
    }
    // Asked for, not answered: the connection's end lets go all the same.
    // The request is written out first (GIO would close before writing
    // what is queued), within the limit.
    GDBusConnection* connection = m_held->connection.get();
    if (!m_held->request.empty()) {
        g_dbus_connection_call(connection, PORTAL, m_held->request.c_str(), PORTAL_REQUEST, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    } else {
        g_dbus_connection_call(connection, SESSION_MANAGER, SESSION_MANAGER_PATH, SESSION_MANAGER, "Uninhibit",
                               g_variant_new("(u)", m_held->cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               nullptr, nullptr, nullptr);
    }
    {
        GObjectPtr<GCancellable> cancellable(g_cancellable_new());
        bus::Deadline deadline(cancellable.get(), m_limit);
        g_dbus_connection_flush_sync(connection, cancellable.get(), nullptr);
    }
    bus::Close(m_held->connection);
    m_held.reset();
}

}  // namespace platform::posix
