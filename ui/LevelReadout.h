#pragma once
#include <string>
#include <string_view>

namespace ui {

// 20 * (log10(position / max * 100) + 3), fixed with two decimals, at least
// five characters wide, with the user's decimal separator. Position > 0.
std::string LevelReadout(int position, int max, std::string_view decimalSeparator);

// The number that readout shows, rounded to its two decimals as it is.
double LevelValue(int position, int max);

} // namespace ui
