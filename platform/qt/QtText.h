#pragma once
// Conversions between the portable types and Qt's, for the Qt backend.
#include "platform/Controls.h"

#include <QColor>
#include <QString>

#include <string_view>

namespace platform::qt {

inline QString ToQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QColor ToQColor(Rgb color)
{
    return QColor(color.r, color.g, color.b);
}

} // namespace platform::qt
