#include "ui/LevelReadout.h"

#include <cmath>
#include <cstdio>

namespace ui {

std::string LevelReadout(int position, int max, std::string_view decimalSeparator)
{
    const long double value =
        20.0L * (std::log10(static_cast<long double>(position) / max * 100.0L) + 3.0L);
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f", static_cast<double>(value));
    std::string result = text;
    // printf writes the C locale's point; the readout follows the user's.
    if (const auto dot = result.find('.'); dot != std::string::npos)
        result.replace(dot, 1, decimalSeparator);
    return result;
}

} // namespace ui
