#!/usr/bin/python3
# A screen reader built on libatspi (Debian's python3-pyatspi, the library
# orca and accerciser use), in a process of its own. Listening, it listens to the
# desktop's events as orca does (focus, states, children, names, text,
# windows) and reads what each event tells of (the object, its parent, the
# child added); it walks the whole desktop tree as accerciser does:
# registry, applications, children, reading role, name, description,
# states, relations, attributes, actions, text and extents of each object.
#
#   pyatspi_reader.py --once                   walk once, exit (a user
#                                              browsing the tree)
#   pyatspi_reader.py <seconds> [<ms>]         listen that long (or until
#                                              SIGTERM), walking every <ms>
#
# Prints "walks <n> objects <n> events <n>" at the end; exit status 0.
import signal
import sys

import pyatspi
from gi.repository import GLib

MAX_OBJECTS = 20000  # a runaway tree ends a walk, not the reader
counts = {"walks": 0, "objects": 0, "events": 0}


def read(obj):
    """What a reader asks of an object it meets; a dead one is left alone."""
    if obj is None:
        return
    try:
        obj.getRole()
        obj.getRoleName()
        obj.getLocalizedRoleName()
        obj.name
        obj.description
        obj.getState().getStates()
        for relation in obj.getRelationSet():
            relation.getRelationType()
            for i in range(relation.getNTargets()):
                relation.getTarget(i)
        obj.getAttributes()
        obj.getIndexInParent()
        obj.parent
        obj.childCount
        try:
            action = obj.queryAction()
            for i in range(action.nActions):
                action.getName(i)
                action.getDescription(i)
                action.getKeyBinding(i)
        except NotImplementedError:
            pass
        try:
            text = obj.queryText()
            text.getText(0, -1)
            text.caretOffset
        except NotImplementedError:
            pass
        try:
            obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except NotImplementedError:
            pass
    except Exception:
        pass


def walk(obj, depth, budget):
    if obj is None or budget[0] <= 0 or depth > 200:
        return
    budget[0] -= 1
    counts["objects"] += 1
    read(obj)
    try:
        children = list(obj)
    except Exception:
        return
    for child in children:
        walk(child, depth + 1, budget)


def walk_desktop():
    try:
        applications = list(pyatspi.Registry.getDesktop(0))
    except Exception:
        applications = []
    budget = [MAX_OBJECTS]
    for application in applications:
        walk(application, 0, budget)
    counts["walks"] += 1
    return True


def on_event(event):
    counts["events"] += 1
    read(event.source)
    if isinstance(event.any_data, pyatspi.Accessible):
        read(event.any_data)
    try:
        read(event.source.parent)
    except Exception:
        pass


def stop():
    pyatspi.Registry.stop()
    return False


if sys.argv[1:2] == ["--once"]:
    walk_desktop()
else:
    pyatspi.Registry.registerEventListener(
        on_event,
        "focus:",
        "object:state-changed",
        "object:children-changed",
        "object:property-change",
        "object:active-descendant-changed",
        "object:selection-changed",
        "object:text-changed",
        "object:text-caret-moved",
        "object:visible-data-changed",
        "window:activate",
        "window:create",
        "window:destroy",
    )
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30
    walk_every_ms = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    GLib.timeout_add(walk_every_ms, walk_desktop)
    GLib.timeout_add(int(seconds * 1000), stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
    walk_desktop()
    pyatspi.Registry.start()
print("walks %d objects %d events %d" % (counts["walks"], counts["objects"], counts["events"]))
sys.stdout.flush()
