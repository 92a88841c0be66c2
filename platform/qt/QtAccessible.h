#pragma once

namespace platform::qt {

// Teaches Qt's accessibility layer about this backend's window and track
// bars: the window is a window to screen readers, not a filler, a bar's
// value is the number its readout label shows, readouts are named without
// their padding and a picture without a name is left out. Idempotent.
//
// Qt tells screen readers of a bar's value as it sets it, which is
// before the program's handler has written the readout, and several times
// for one key press; those events are held back, and the bar sends its
// own through AnnounceValue() once its readout is current.
void InstallAccessibility();

class QtTrackBar;
void AnnounceValue(QtTrackBar* bar);

} // namespace platform::qt
