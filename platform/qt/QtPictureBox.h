#pragma once
#include "platform/Controls.h"

#include <QLabel>

#include <string_view>

namespace platform::qt {

class QtPictureBox final : public QLabel, public platform::PictureBox {
public:
    QtPictureBox(QWidget* parent, std::string_view resource);

    void SetEnabled(bool enabled) override;
    bool Enabled() const override;
};

} // namespace platform::qt
