#!/usr/bin/python3
"""What a screen reader gets from the running program over AT-SPI.

Run inside a private session (see atspi_session.sh), with the program's
name and locale: finds the program on the accessibility bus, checks the
window's role, that the banner is left out, the readouts' names, each
bar's name, value, range and relations, then moves the frequency bar the
way an assistive tool would and checks the value follows. Last it types
keys on the bars, as a user would, listening as a screen reader does: one
value event for each change of a readout, none for a key that leaves it
as it was, and the value already the readout's new number when it comes
(Orca 43 speaks that number). Where the program was built with a Qt that
passes object attributes on (the third argument is "valuetext"), each bar
also carries its readout's text as the attribute valuetext, current when
the event comes (Orca 48 speaks that in place of the number); elsewhere
the attribute must be absent rather than wrong."""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

CAPTION = "ORMIK - Tessamor - 2007/2008"
# The program's locale: the level readout's decimal separator follows it.
SEPARATOR = "," if sys.argv[2].startswith("de") else "."
VALUETEXT = len(sys.argv) > 3 and sys.argv[3] == "valuetext"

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


def value_text(obj):
    """The valuetext attribute, None without one, asked as Orca 48 asks."""
    return (obj.get_attributes() or {}).get("valuetext")


def describe(frame):
    for c in children(frame):
        line = f"  {c.get_role_name()}: {c.get_name()!r}"
        if c.get_role() == Atspi.Role.SLIDER:
            line += (f" value {Atspi.Value.get_current_value(c):g}"
                     f" ({Atspi.Value.get_minimum_value(c):g} to"
                     f" {Atspi.Value.get_maximum_value(c):g}"
                     f" by {Atspi.Value.get_minimum_increment(c):g}),"
                     f" valuetext {value_text(c)!r},"
                     f" description {c.get_description()!r}")
        print(line)


def number(shown):
    """The number a readout shows, as a reader should speak it."""
    return float(shown.strip().removesuffix(" Hz").replace(SEPARATOR, "."))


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

check(not any(c.get_role() == Atspi.Role.IMAGE for c in children(frame)),
      "the banner is left out of the window's children")
check("46 Hz" in labels, f"the frequency readout is named by its text, unpadded: {labels}")
check(f"93{SEPARATOR}98" in labels, f"the level readout is named 93{SEPARATOR}98: {labels}")
check(all(name == name.strip() for name in labels), f"no label name is padded: {labels}")
# name: value, minimum, maximum, increment, all in the readout's unit
for name, expected in (("Frequenz", (46, 46, 24264, 1)), ("Lautstärke", (93.98, 3.67, 100, 0.01))):
    bar = sliders.get(name)
    check(bar is not None, f"a slider named {name}")
    if bar is None:
        continue
    got = (Atspi.Value.get_current_value(bar), Atspi.Value.get_minimum_value(bar),
           Atspi.Value.get_maximum_value(bar), Atspi.Value.get_minimum_increment(bar))
    check(got == expected, f"{name}'s value, range and step are {expected}, got {got}")
    check(bar.get_description() == "", f"{name} has no description copying its readout")
    rel = relations(bar)
    check([t.get_name() for t in rel.get("labelled-by", [])] == [name],
          f"{name} is labelled by its caption")
    readouts = [t.get_name() for t in rel.get("controller-for", [])]
    check(len(readouts) == 1 and number(readouts[0]) == got[0],
          f"{name} controls its readout, which shows its value: {readouts}")
    text = value_text(bar)
    if VALUETEXT:
        check(readouts != [] and text == readouts[0],
              f"{name}'s valuetext is its readout's text {readouts}, got {text!r}")
    else:
        check(text is None, f"{name} has no valuetext with this Qt, got {text!r}")

bar = sliders.get("Frequenz")
if bar is not None:
    # In hertz, as the value reads.
    Atspi.Value.set_current_value(bar, 201.0)
    end = time.time() + 5
    while time.time() < end and "201 Hz" not in [c.get_name() for c in children(frame)]:
        time.sleep(0.1)
    print("after setting the frequency bar to 201 over AT-SPI:")
    describe(frame)
    check("201 Hz" in [c.get_name() for c in children(frame)], "the readout follows a move")
    check(Atspi.Value.get_current_value(bar) == 201, "the value follows a move")
    if VALUETEXT:
        check(value_text(bar) == "201 Hz", f"the valuetext follows a move: {value_text(bar)!r}")



def listen(seconds):
    """Runs the event loop for `seconds`, as a screen reader's does."""
    GLib.timeout_add(int(seconds * 1000), lambda: Atspi.event_quit() or False)
    Atspi.event_main()


heard = []


def on_event(event):
    source = event.source
    if source is None or source.get_role() != Atspi.Role.SLIDER:
        return
    # What a reader answering this event would say: asked now, as Orca
    # does, the number Orca 43 speaks and the text Orca 48 speaks.
    heard.append((event.type.split(":")[-1], source.get_name(),
                  Atspi.Value.get_current_value(source), value_text(source)))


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
    # Keys on the focused bar, each with the number it leaves on the
    # readout, or None where the readout stays as it was (the frequency
    # readout shows 46 Hz for positions 100 and 101); Home on the level
    # bar, whose handler moves it again off the bottom; then the ">"
    # button, which moves the level bar from the program's side.
    steps = [(["End"], "Frequenz", 24264), (["Left"], "Frequenz", 24240),
             (["Home"], "Frequenz", 46), (["Right"], "Frequenz", None),
             (["Tab", "Home"], "Lautstärke", 3.67), (["Right"], "Lautstärke", 9.69),
             (["End"], "Lautstärke", 100), (["Left"], "Lautstärke", None),
             (["Home"], "Lautstärke", 3.67), (["Tab", "Tab", "space"], "Lautstärke", 9.69)]
    for keys, name, expected in steps:
        what = f"{'+'.join(keys)} on {name}"
        readout = relations(sliders[name]).get("controller-for", [])
        heard.clear()
        for key in keys:
            subprocess.run(["xdotool", "key", key], timeout=20, check=False)
            listen(0.3)
        listen(0.3)
        shown = readout[0].get_name() if readout else None
        values = [h for h in heard if h[0] == "accessible-value"]
        print(f"{what}: heard {heard}, readout {shown!r}")
        check(not any(h[0] == "accessible-description" for h in heard),
              f"{what}: no description changes")
        if expected is None:
            check(values == [], f"{what} leaves the readout as it was and sends no value event")
            continue
        check(len(values) == 1 and values[0][1] == name,
              f"{what} sends one value event, from {name}; got {len(values)}")
        check(shown is not None and number(shown) == expected,
              f"{what}: the readout shows {expected}, got {shown!r}")
        check(all(h[2] == expected for h in values),
              f"{what}: the value event comes with the readout's new number {expected}")
        # Exactly the readout's text, unpadded: "100.00", not "100".
        said = shown.strip() if shown is not None else None
        check(all(h[3] == (said if VALUETEXT else None) for h in values),
              f"{what}: the value event comes with the valuetext {said if VALUETEXT else None!r}")

sys.exit(1 if failures else 0)
