'''logind as python3-dbusmock serves it, except that, as under a polkit rule
for remote sessions, a lock that takes in the lid switch is refused.'''

import dbus

from dbusmock.templates import logind as base
from dbusmock.templates.logind import *  # noqa: F401,F403  (the rest as it is)


def load(mock, parameters):
    base.load(mock, parameters)


@dbus.service.method(base.MAIN_IFACE, in_signature='ssss', out_signature='h')
def Inhibit(self, what, who, why, mode):
    if 'handle-lid-switch' in what.split(':'):
        raise dbus.exceptions.DBusException('Access denied by the rules for this session',
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    return base.Inhibit(self, what, who, why, mode)
