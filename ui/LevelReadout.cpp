#include "ui/LevelReadout.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ui {

namespace {

double Level(int position, int max)
{
    return static_cast<double>(
        20.0L * (std::log10(static_cast<long double>(position) / max * 100.0L) + 3.0L));
}

} // namespace

std::string LevelReadout(int position, int max, std::string_view decimalSeparator)
{
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f", Level(position, max));
    std::string result = text;
    // printf writes the C locale's point; the readout follows the user's.
    if (const auto dot = result.find('.'); dot != std::string::npos)
        result.replace(dot, 1, decimalSeparator);
    return result;
}

double LevelValue(int position, int max)
{
    // Printed and read back in the C locale's form, whatever the process's
    // locale: both conversions round exactly, so the digits are the readout's.
    char text[64];
    const auto printed = std::to_chars(text, text + sizeof text, Level(position, max),
                                       std::chars_format::fixed, 2);
    double value = 0;
    std::from_chars(text, printed.ptr, value);
    return value;
}

} // namespace ui
