/*
 * Loads its picture once, from Qt's resources, and draws it unscaled from the top left.
 */
#pragma once
#include "platform/Controls.h"
#include "platform/qt/QtControl.h"

#include <QLabel>

#include <string_view>

namespace platform::qt {

class QtPictureBox final : public QtControl<QLabel, platform::PictureBox> {
public:
    QtPictureBox(QWidget* parent, std::string_view resource);
};

} // namespace platform::qt
