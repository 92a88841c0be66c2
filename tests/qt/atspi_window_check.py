#!/usr/bin/python3
"""What a screen reader gets from the running program over AT-SPI.

Run inside a private session (see atspi_session.sh): finds the program on
the accessibility bus, checks the window's role, the readouts' names, each
bar's name, value text and relations, then moves the frequency bar the way
an assistive tool would and checks the texts follow. Last it types keys on
the frequency bar, as a user would, listening as a screen reader does: one
value event per key, and the bar's text already the new one when it
comes."""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

CAPTION = "ORMIK - Tessamor - 2007/2008"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def find_application(name, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name:
                return app
        time.sleep(0.2)
    return None


def children(obj):
    return [obj.get_child_at_index(i) for i in range(obj.get_child_count())]


def relations(obj):
    found = {}
    for relation in obj.get_relation_set():
        kind = relation.get_relation_type().value_nick
        found.setdefault(kind, []).extend(
            relation.get_target(k) for k in range(relation.get_n_targets()))
    return found


def describe(frame):
    for c in children(frame):
        line = f"  {c.get_role_name()}: {c.get_name()!r}"
        if c.get_role() == Atspi.Role.SLIDER:
            line += (f" value text {c.get_description()!r},"
                     f" position {Atspi.Value.get_current_value(c):g}")
        print(line)


app = find_application(sys.argv[1])
if app is None:
    sys.exit("the program did not appear on the accessibility bus")
frames = children(app)
check(len(frames) == 1 and frames[0].get_role() == Atspi.Role.FRAME,
      "the top level is one frame")
frame = frames[0]
describe(frame)

by_name = {}
for child in children(frame):
    by_name.setdefault((child.get_role(), child.get_name()), child)
sliders = {c.get_name(): c for c in children(frame) if c.get_role() == Atspi.Role.SLIDER}
labels = [c.get_name() for c in children(frame) if c.get_role() == Atspi.Role.LABEL]

check("   46 Hz" in labels, "the frequency readout is named by its text")
check("93.98" in labels or "93,98" in labels, "the level readout is named by its text")
for name, value in (("Frequenz", "46 Hz"), ("Lautstärke", ("93.98", "93,98"))):
    bar = sliders.get(name)
    check(bar is not None, f"a slider named {name}")
    if bar is None:
        continue
    check(bar.get_description() in (value if isinstance(value, tuple) else (value,)),
          f"{name} reads out {value}, got {bar.get_description()!r}")
    rel = relations(bar)
    check([t.get_name() for t in rel.get("labelled-by", [])] == [name],
          f"{name} is labelled by its caption")
    readouts = [t.get_name().strip() for t in rel.get("controller-for", [])]
    check(readouts == [bar.get_description()], f"{name} controls its readout")

bar = sliders.get("Frequenz")
if bar is not None:
    Atspi.Value.set_current_value(bar, 5000.0)
    end = time.time() + 5
    while time.time() < end and bar.get_description() != "201 Hz":
        time.sleep(0.1)
    print("after setting the frequency bar to 5000 over AT-SPI:")
    describe(frame)
    check(bar.get_description() == "201 Hz", "the value text follows a move")
    check("  201 Hz" in [c.get_name() for c in children(frame)], "the readout follows a move")



def listen(seconds):
    """Runs the event loop for `seconds`, as a screen reader's does."""
    GLib.timeout_add(int(seconds * 1000), lambda: Atspi.event_quit() or False)
    Atspi.event_main()


heard = []


def on_event(event):
    source = event.source
    if source is None or source.get_role() != Atspi.Role.SLIDER:
        return
    # What a reader answering this event would say: asked now, from the
    # reader's cache when it has one, as Orca does.
    heard.append((event.type.split(":")[-1], source.get_name(), source.get_description()))


listener = Atspi.EventListener.new(on_event)
for kind in ("object:property-change:accessible-value",
             "object:property-change:accessible-description"):
    listener.register(kind)
# The program learns of the new listeners over the bus.
listen(0.5)

window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{CAPTION}$"],
                        capture_output=True, text=True, timeout=20).stdout.split()
check(len(window) == 1, "the window is found on the display")
bar = sliders.get("Frequenz")
if window and bar is not None and "Lautstärke" in sliders:
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], timeout=20, check=False)
    bar.get_component_iface().grab_focus()
    listen(0.3)
    # Keys on the focused bar; Home on the level bar, whose handler moves
    # it again off the bottom; then the ">" button, which moves the level
    # bar from the program's side.
    steps = [(["End"], "Frequenz"), (["Left"], "Frequenz"), (["Home"], "Frequenz"),
             (["Right"], "Frequenz"), (["Tab", "Home"], "Lautstärke"),
             (["Tab", "Tab", "space"], "Lautstärke")]
    for keys, name in steps:
        what = f"{'+'.join(keys)} on {name}"
        readout = relations(sliders[name]).get("controller-for", [])
        heard.clear()
        for key in keys:
            subprocess.run(["xdotool", "key", key], timeout=20, check=False)
            listen(0.3)
        listen(0.3)
        shown = readout[0].get_name().strip() if readout else None
        values = [h for h in heard if h[0] == "accessible-value"]
        print(f"{what}: heard {heard}, readout {shown!r}")
        check(len(values) == 1 and values[0][1] == name,
              f"{what} sends one value event, from {name}; got {len(values)}")
        check(all(h[2] == shown for h in values),
              f"{what}: the value event comes with the readout's new text {shown!r}")
        order = [h[0] for h in heard if h[1] == name]
        if "accessible-value" in order:
            check("accessible-description" not in order[order.index("accessible-value") + 1:],
                  f"{what}: the description changes before the value event, not after")

sys.exit(1 if failures else 0)
