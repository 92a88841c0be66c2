#pragma once
#include "platform/Controls.h"
#include "platform/qt/QtControl.h"

#include <QImage>
#include <QLabel>
#include <QString>

#include <string_view>

namespace platform::qt {

// A picture in a format Qt reads without a plugin (BMP, PNG), by its
// suffix; a null image when it cannot be read.
QImage ReadBuiltInImage(const QString& path);

class QtPictureBox final : public QtControl<QLabel, platform::PictureBox> {
public:
    QtPictureBox(QWidget* parent, std::string_view resource);
};

} // namespace platform::qt
