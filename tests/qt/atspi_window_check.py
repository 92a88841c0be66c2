#!/usr/bin/python3
"""What a screen reader gets from the running program over AT-SPI.

Run inside a private session (see atspi_session.sh): finds the program on
the accessibility bus, checks the window's role, the readouts' names, each
bar's name, value text and relations, then moves the frequency bar the way
an assistive tool would and checks the texts follow."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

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

sys.exit(1 if failures else 0)
