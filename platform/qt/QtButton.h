/*
 * Passes each Qt click on to whatever OnClick handler is set at that moment.
 */
#pragma once
#include "platform/Controls.h"
#include "platform/qt/QtControl.h"

#include <QPushButton>

namespace platform::qt {

class QtButton final : public QtControl<QPushButton, platform::Button> {
public:
    explicit QtButton(QWidget* parent);
};

} // namespace platform::qt
