/*
 * A plain-text label that reports every SetText to its owning window.
 */
#pragma once
#include "platform/Controls.h"
#include "platform/qt/QtControl.h"

#include <QLabel>

#include <string>
#include <string_view>

namespace platform::qt {

class QtWindow;

class QtLabel final : public QtControl<QLabel, platform::Label> {
public:
    QtLabel(QtWindow& owner, Alignment alignment);

    // Sizes itself before Relayout, which places a right-aligned label by its current width.
    void SetText(std::string_view text) override;
    std::string Text() const override;
    void SetFontColor(Rgb color) override;
    Rgb FontColor() const override;

private:
    QtWindow& owner_;
};

} // namespace platform::qt
