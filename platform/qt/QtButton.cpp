#include "platform/qt/QtButton.h"


namespace platform::qt {

QtButton::QtButton(QWidget* parent) : QPushButton(parent)
{
    connect(this, &QPushButton::clicked, this, [this] {
        // A copy, so a handler may replace itself.
        if (TNotifyEvent handler = OnClick)
            handler(this);
    });
}

void QtButton::SetEnabled(bool enabled)
{
    setEnabled(enabled);
}

bool QtButton::Enabled() const
{
    return isEnabled();
}

} // namespace platform::qt
