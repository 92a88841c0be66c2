#include "platform/qt/QtLabel.h"

#include "platform/qt/QtText.h"
#include "platform/qt/QtWindow.h"

#include <QPalette>

namespace platform::qt {

QtLabel::QtLabel(QtWindow& owner, Alignment alignment) : QtControl(&owner), owner_(owner)
{
    // Texts are numbers and names; never let one be read as markup.
    setTextFormat(Qt::PlainText);
    setMargin(0);
    setAlignment((alignment == Alignment::Right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
}

void QtLabel::SetText(std::string_view text)
{
    setText(ToQString(text));
    adjustSize();
    owner_.Relayout(this);
    owner_.ReadoutChanged(this);
}

std::string QtLabel::Text() const
{
    return text().toUtf8().toStdString();
}

void QtLabel::SetFontColor(Rgb color)
{
    // The disabled colours stay the style's, so a disabled label still looks it.
    QPalette colours = palette();
    colours.setColor(QPalette::Active, QPalette::WindowText, ToQColor(color));
    colours.setColor(QPalette::Inactive, QPalette::WindowText, ToQColor(color));
    setPalette(colours);
}

Rgb QtLabel::FontColor() const
{
    const QColor colour = palette().color(QPalette::Active, QPalette::WindowText);
    return Rgb{static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
               static_cast<std::uint8_t>(colour.blue())};
}

} // namespace platform::qt
