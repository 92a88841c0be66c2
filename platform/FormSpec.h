#pragma once
// The design of a window and its controls: plain data, read by the portable
// window code and by every backend that builds the window from it.
#include "platform/Controls.h"

#include <string_view>

namespace platform {

// Design-time description of one control, in client pixels of the design
// client area. Backends build their controls from it.
struct ControlSpec {
    enum class Kind { Label, TrackBar, Button, PictureBox };
    Kind kind = Kind::Label;
    std::string_view name;
    Rect bounds;
    unsigned anchors = akLeft | akTop;
    std::string_view text;           // caption, UTF-8
    Alignment alignment = Alignment::Left;
    int tabOrder = -1;               // -1: not a tab stop
    // Track bars.
    int min = 0, max = 10, position = 0, lineSize = 1, pageSize = 2;
    int thumbLength = 20;
    int maxHeight = 0;               // 0: no limit
    // Picture boxes: the resource holding the picture.
    std::string_view picture;
    // Spoken name for screen readers, if the control has no text of its own.
    std::string_view accessibleName;
    // Track bars, for screen readers: the label naming the bar, and the
    // label showing its value the way the user reads it ("46 Hz"). Names
    // of controls of the same window; empty for none.
    std::string_view labelledBy;
    std::string_view readout;
};

struct FontSpec {
    std::string_view family;
    std::string_view fallbackFamily;
    int pixelHeight = 11;
};

struct FormSpec {
    std::string_view name;
    std::string_view caption;
    int outerWidth = 0, outerHeight = 0;     // with a Windows frame
    int clientWidth = 0, clientHeight = 0;   // design client area
    int minOuterWidth = 0, minOuterHeight = 0;
    int maxOuterWidth = 0, maxOuterHeight = 0; // 0: no limit
    Rgb color;
    FontSpec font;
    int designTextHeight = 13;
    bool minimizeBox = false;
    bool maximizeBox = true;
    std::string_view icon;
};

} // namespace platform
