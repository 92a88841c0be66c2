#pragma once
#include "platform/FormSpec.h"

#include <span>

namespace ui {

// The main window as designed: window properties and every control, in
// creation (and stacking) order.
const platform::FormSpec& Form1Design();
std::span<const platform::ControlSpec> Form1Controls();
const platform::ControlSpec& Form1Control(std::string_view name);

} // namespace ui
