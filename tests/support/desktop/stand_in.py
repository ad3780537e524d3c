'''A stand-in for the desktop's inhibitor on the session bus of a test: the
desktop portal's Inhibit (mode "portal") or, where no portal runs,
org.gnome.SessionManager's (mode "session-manager"). It records every
inhibit with its caller, flags and reason, every release (the portal's
Request.Close, the session manager's Uninhibit) and every caller that left
the bus, each with the time of CLOCK_MONOTONIC, and tells them through its
own Events method (interface org.vrt58.StandIn, on the service's path).'''

import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

STAND_IN = 'org.vrt58.StandIn'
EVENTS = []  # (kind, sender, reason, flags, ns)
WATCHED = set()


def record(bus, kind, sender, reason='', flags=0):
    EVENTS.append((kind, sender, reason, dbus.UInt32(flags), dbus.UInt64(time.monotonic_ns())))
    if kind == 'inhibit' and sender not in WATCHED:
        WATCHED.add(sender)
        bus.watch_name_owner(sender, lambda owner, who=sender: owner == '' and record(bus, 'gone', who))


class Events(dbus.service.Object):
    @dbus.service.method(STAND_IN, in_signature='', out_signature='a(sssut)')
    def Events(self):
        return EVENTS


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus

    @dbus.service.method('org.freedesktop.portal.Request', in_signature='', out_signature='',
                         sender_keyword='sender')
    def Close(self, sender):
        record(self.bus, 'release', sender)
        self.remove_from_connection()


class Portal(Events):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/portal/desktop')
        self.bus = bus
        self.count = 0
        self.requests = []

    @dbus.service.method('org.freedesktop.portal.Inhibit', in_signature='sua{sv}', out_signature='o',
                         sender_keyword='sender')
    def Inhibit(self, window, flags, options, sender):
        self.count += 1
        path = '/org/freedesktop/portal/desktop/request/%s/t%d' % (sender[1:].replace('.', '_'), self.count)
        self.requests.append(Request(self.bus, path))
        record(self.bus, 'inhibit', sender, str(options.get('reason', '')), flags)
        return dbus.ObjectPath(path)


class SessionManager(Events):
    def __init__(self, bus):
        super().__init__(bus, '/org/gnome/SessionManager')
        self.bus = bus
        self.cookie = 0

    @dbus.service.method('org.gnome.SessionManager', in_signature='susu', out_signature='u',
                         sender_keyword='sender')
    def Inhibit(self, app_id, toplevel_xid, reason, flags, sender):
        self.cookie += 1
        record(self.bus, 'inhibit', sender, '%s: %s' % (app_id, reason), flags)
        return dbus.UInt32(self.cookie)

    @dbus.service.method('org.gnome.SessionManager', in_signature='u', out_signature='',
                         sender_keyword='sender')
    def Uninhibit(self, cookie, sender):
        record(self.bus, 'release', sender, '', cookie)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if sys.argv[1] == 'portal':
        service = Portal(bus)
        name = 'org.freedesktop.portal.Desktop'
    else:
        service = SessionManager(bus)
        name = 'org.gnome.SessionManager'
    owned = dbus.service.BusName(name, bus)
    GLib.MainLoop().run()
    del owned, service


if __name__ == '__main__':
    main()
