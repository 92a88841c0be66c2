#pragma once
// Layout arithmetic every backend shares, free of any toolkit so that each
// places its controls the same way and it can be checked on its own.
#include "platform/Controls.h"

namespace platform {

struct Size {
    int width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Where a control goes when the client area is no longer the size it was
// designed in. `design` and `designClient` are in the same pixels as
// `client`, scaled already. Per axis:
//  - anchored to both sides: the control stretches with the client;
//  - to the far side only (right, bottom): it moves with that edge;
//  - to the near side only (left, top): it stays;
//  - to neither: its centre keeps its relative place in the client area.
Rect AnchoredRect(const Rect& design, unsigned anchors, Size designClient, Size client);

} // namespace platform
