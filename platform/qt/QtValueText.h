#pragma once
#include <memory>

#include <QAccessible>

namespace platform::qt {

// Hands a screen reader an accessible's value as text, its text(Value),
// where the Qt in use can: from Qt 6.8 on, as the AT-SPI object attribute
// "valuetext", which Orca 48 speaks in place of the number (it drops a
// number's decimals once it is 1 or more: "94" for 93.98). Qt 6.4 has no
// way to pass it; there Cast() answers nothing and Orca 43 speaks the
// number as it is. Which one is built is chosen in CMake by Qt's version.
class ValueText {
public:
    explicit ValueText(const QAccessibleInterface* owner);
    ~ValueText();
    ValueText(const ValueText&) = delete;
    ValueText& operator=(const ValueText&) = delete;

    // The owner's interface_cast() asks here for what it does not know.
    void* Cast(QAccessible::InterfaceType type);

private:
    class Attributes;
    std::unique_ptr<Attributes> attributes_;
};

} // namespace platform::qt
