#!/usr/bin/python3
# Reads a StatusNotifierItem and its dbusmenu, or clicks a menu item.
#   dbusmenu.py item               -> {"IconName": ..., "Title": ..., "IconThemePath": ...}
#   dbusmenu.py layout             -> [{"id", "label", "enabled", "type", "toggle", "checked"}, ...]
#   dbusmenu.py click <label>      -> sends Event "clicked" to the first item with that label
# The item is the last one in $SNI_ITEMS_FILE.
import json
import os
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
with open(os.environ["SNI_ITEMS_FILE"]) as f:
    name, path = f.read().split("\n")[-2].split(" ")


def prop(iface, prop_name, obj=path):
    v = bus.call_sync(name, obj, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (iface, prop_name)), None, Gio.DBusCallFlags.NONE, 5000, None)
    return v.unpack()[0]


def layout():
    menu = prop("org.kde.StatusNotifierItem", "Menu")
    v = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, root = v.unpack()
    out = []
    for child in root[2]:
        cid, props, _ = child
        out.append({
            "id": cid,
            "label": props.get("label", "").replace("_", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
            "toggle": props.get("toggle-type", ""),
            "checked": props.get("toggle-state", 0) == 1,
        })
    return menu, [i for i in out if i["visible"]]


cmd = sys.argv[1]
if cmd == "item":
    print(json.dumps({k: prop("org.kde.StatusNotifierItem", k) for k in ("IconName", "Title", "IconThemePath")}))
elif cmd == "layout":
    print(json.dumps(layout()[1]))
elif cmd == "click":
    menu, items = layout()
    target = [i for i in items if i["label"] == sys.argv[2]][0]
    bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (target["id"], "clicked", GLib.Variant("i", 0), 0)),
                  None, Gio.DBusCallFlags.NONE, 5000, None)
    print("clicked", target["id"])
