#pragma once
#include "platform/Controls.h"

#include <QPushButton>

namespace platform::qt {

class QtButton final : public QPushButton, public platform::Button {
public:
    explicit QtButton(QWidget* parent);

    void SetEnabled(bool enabled) override;
    bool Enabled() const override;
};

} // namespace platform::qt
