#!/usr/bin/python3
# Stand-ins for the desktop's file manager and file previewer on the session bus, for the
# platform tests of the file actions. Usage:
#   desktop_services.py OUT [--file-manager] [--previewer SIGNATURE]
# --file-manager owns org.freedesktop.FileManager1 and records ShowItems; --previewer owns
# org.gnome.NautilusPreviewer with org.gnome.NautilusPreviewer2.ShowFile taking SIGNATURE
# ("ssb", or "ssbs" as newer desktops have it) and records each call. Every record is one
# JSON line appended to OUT: {"ready": true} once the names are owned, then
# {"method": ..., "args": [...]}. It exits on SIGTERM or when its bus goes away.
import json
import signal
import sys

from gi.repository import Gio, GLib

out_path = sys.argv[1]
want_manager = "--file-manager" in sys.argv
previewer_signature = None
if "--previewer" in sys.argv:
    previewer_signature = sys.argv[sys.argv.index("--previewer") + 1]

out = open(out_path, "a", buffering=1)
loop = GLib.MainLoop()


def record(entry):
    out.write(json.dumps(entry) + "\n")


MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="uris" type="as" direction="in"/>
      <arg name="startup_id" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""


def previewer_xml(signature):
    args = "".join('<arg name="a%d" type="%s" direction="in"/>' % (i, t)
                   for i, t in enumerate(signature))
    return ('<node><interface name="org.gnome.NautilusPreviewer2">'
            '<method name="ShowFile">%s</method></interface></node>' % args)


def on_call(conn, sender, path, iface, method, params, invocation):
    record({"method": iface + "." + method, "args": params.unpack()})
    invocation.return_value(None)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
pending = []

if want_manager:
    node = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML)
    bus.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call)
    pending.append("org.freedesktop.FileManager1")
if previewer_signature:
    node = Gio.DBusNodeInfo.new_for_xml(previewer_xml(previewer_signature))
    bus.register_object("/org/gnome/NautilusPreviewer", node.interfaces[0], on_call)
    pending.append("org.gnome.NautilusPreviewer")

owned = []


def acquired(conn, name):
    owned.append(name)
    if len(owned) == len(pending):
        record({"ready": True})


for name in pending:
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
if not pending:
    record({"ready": True})

bus.connect("closed", lambda *a: loop.quit())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
loop.run()
