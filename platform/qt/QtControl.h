#pragma once
// What the Qt controls share: each is a Qt widget that is also one of the
// platform's controls, enabled and disabled as that widget.
#include "platform/Controls.h"

namespace platform::qt {

template <class Widget, class Interface>
class QtControl : public Widget, public Interface {
public:
    using Widget::Widget;

    void SetEnabled(bool enabled) override { Widget::setEnabled(enabled); }
    bool Enabled() const override { return Widget::isEnabled(); }
};

} // namespace platform::qt
