#!/usr/bin/python3
# A systemd manager on a private message bus that answers what a real systemd
# never does on demand: one unit "corner.service", active, whose
# ActiveEnterTimestamp is 0 (never active) and whose MainPID is a string; a
# stop of any unit is refused as systemd refuses one it does not know, in
# other words.
#   fake-systemd-corners.py BUS-ADDRESS      prints "ready" once it owns the name
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

MANAGER_XML = """<node><interface name="org.freedesktop.systemd1.Manager">
  <property name="SystemState" type="s" access="read"/>
  <method name="StopUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="o" direction="out"/></method>
</interface></node>"""
UNIT_XML = """<node>
<interface name="org.freedesktop.systemd1.Unit">
  <property name="LoadState" type="s" access="read"/>
  <property name="ActiveState" type="s" access="read"/>
  <property name="ActiveEnterTimestamp" type="t" access="read"/>
</interface>
<interface name="org.freedesktop.systemd1.Service">
  <property name="MainPID" type="s" access="read"/>
</interface></node>"""
UNIT_PATH = "/org/freedesktop/systemd1/unit/corner_2eservice"
VALUES = {
    "SystemState": GLib.Variant("s", "running"),
    "LoadState": GLib.Variant("s", "loaded"),
    "ActiveState": GLib.Variant("s", "active"),
    "ActiveEnterTimestamp": GLib.Variant("t", 0),
    "MainPID": GLib.Variant("s", "not-a-number"),
}


def get(conn, sender, path, iface, name):
    return VALUES.get(name)


def call(conn, sender, path, iface, method, params, invocation):
    invocation.return_dbus_error("org.freedesktop.systemd1.NoSuchUnit", "Unit %s is unknown here." % params[0])


conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None,
    None,
)
conn.register_object("/org/freedesktop/systemd1", Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0], call, get,
                     None)
for iface in Gio.DBusNodeInfo.new_for_xml(UNIT_XML).interfaces:
    conn.register_object(UNIT_PATH, iface, None, get, None)
Gio.bus_own_name_on_connection(conn, "org.freedesktop.systemd1", Gio.BusNameOwnerFlags.NONE,
                               lambda c, n: print("ready", flush=True), None)
GLib.MainLoop().run()
