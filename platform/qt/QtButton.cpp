#include "platform/qt/QtButton.h"

namespace platform::qt {

QtButton::QtButton(QWidget* parent) : QtControl(parent)
{
    connect(this, &QPushButton::clicked, this, [this] {
        // A copy, so a handler may replace itself.
        if (TNotifyEvent handler = OnClick)
            handler(this);
    });
}

} // namespace platform::qt
