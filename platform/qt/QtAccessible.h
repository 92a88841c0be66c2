#pragma once

namespace platform::qt {

// Teaches Qt's accessibility layer about this backend's window and track
// bars: the window is a window to screen readers, not a filler, and a bar
// reads out its value the way its readout label shows it. Idempotent.
void InstallAccessibility();

} // namespace platform::qt
