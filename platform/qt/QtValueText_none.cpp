#include "platform/qt/QtValueText.h"

namespace platform::qt {

// Before Qt 6.8 an accessible has no attributes to carry a value text.
class ValueText::Attributes {};

ValueText::ValueText(const QAccessibleInterface* /*owner*/) {}

ValueText::~ValueText() = default;

void* ValueText::Cast(QAccessible::InterfaceType /*type*/)
{
    return nullptr;
}

} // namespace platform::qt
