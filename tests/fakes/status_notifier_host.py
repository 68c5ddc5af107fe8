#!/usr/bin/python3
# A stand-in StatusNotifier watcher and host, and a desktop notification server, for the
# end-to-end tests. It owns org.kde.StatusNotifierWatcher and org.freedesktop.Notifications on
# the bus given as the first argument, accepts item registrations, and after every
# registration and every change signal of an item writes one JSON line to the file given as
# the second argument:
#   {"service": ..., "path": ..., "title": ..., "icon": ..., "icon_desc": ..., "status": ...}
# and one for every notification it is sent:
#   {"notification": {"summary": ..., "body": ...}}
# It exits when its bus goes away or on SIGTERM.
import json
import signal
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

address, out_path = sys.argv[1], sys.argv[2]
loop = GLib.MainLoop()
out = open(out_path, "a", buffering=1)
items = []  # "service/path" texts, in registration order


def report(conn, service, path):
    def done(source, result):
        try:
            props = source.call_finish(result).unpack()[0]
        except GLib.Error as e:
            out.write(json.dumps({"service": service, "path": path, "error": e.message}) + "\n")
            return
        out.write(json.dumps({
            "service": service,
            "path": path,
            "title": props.get("Title"),
            "icon": props.get("IconName"),
            "icon_desc": props.get("IconAccessibleDesc"),
            "status": props.get("Status"),
        }) + "\n")

    conn.call(service, path, "org.freedesktop.DBus.Properties", "GetAll",
              GLib.Variant("(s)", (ITEM,)), GLib.VariantType("(a{sv})"),
              Gio.DBusCallFlags.NONE, 5000, None, done)


def on_method(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        # An item names either its object path (on the caller's connection) or a bus name.
        service, item_path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        key = service + item_path
        if key not in items:
            items.append(key)
            # Every change signal of the item leads to a fresh read of its properties.
            conn.signal_subscribe(service, ITEM, None, item_path, None,
                                  Gio.DBusSignalFlags.NONE,
                                  lambda c, *_: report(c, service, item_path))
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (key,)))
        report(conn, service, item_path)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""
sent = [0]


def on_notifications(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        args = params.unpack()
        sent[0] += 1
        out.write(json.dumps({"notification": {"summary": args[3], "body": args[4]}}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (sent[0],)))
    elif method == "CloseNotification":
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


conn = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
conn.connect("closed", lambda *_: loop.quit())
node = Gio.DBusNodeInfo.new_for_xml(XML)
conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_method, on_get, None)
reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", (WATCHER, 4)),
                       GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
if reply.unpack()[0] != 1:
    sys.exit("cannot own " + WATCHER)
conn.register_object("/org/freedesktop/Notifications",
                     Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0],
                     on_notifications, None, None)
reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", (NOTIFICATIONS, 4)),
                       GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
if reply.unpack()[0] != 1:
    sys.exit("cannot own " + NOTIFICATIONS)
out.write(json.dumps({"ready": True}) + "\n")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
loop.run()
