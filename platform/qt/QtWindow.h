#pragma once
#include "platform/Form.h"
#include "platform/FormSpec.h"

#include <QLabel>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

namespace platform::qt {

// How much the design layout grows on this screen: the ratio of the real text
// height to the one the layout was drawn with. Close to 1 it is exactly 1, so
// a normal screen shows the design pixel for pixel.
double LayoutScale(int textHeight, int designTextHeight);

// Scales the edges rather than the size, so neighbouring controls stay
// neighbours after rounding.
QRect ScaleRect(const Rect& design, double scale);

class QtTrackBar;

class QtWindow final : public QWidget, public platform::Window {
public:
    explicit QtWindow(const FormSpec& def);

    Label& CreateLabel(const ControlSpec& def) override;
    TrackBar& CreateTrackBar(const ControlSpec& def) override;
    Button& CreateButton(const ControlSpec& def) override;
    PictureBox& CreatePictureBox(const ControlSpec& def) override;
    std::string DecimalSeparator() const override;

    double Scale() const { return scale_; }
    QSize DesignClientSize() const { return designClient_; }

    // Puts a control back in its place after its own size changed.
    void Relayout(QWidget* control);
    // Tells screen readers that the bars this label reads out have a new value.
    void ReadoutChanged(QLabel* label);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Placement {
        QWidget* widget = nullptr;
        QRect design;              // scaled, in the design client area
        unsigned anchors = 0;
        bool autoSize = false;     // the widget picks its own size
        bool keepRight = false;    // and grows to the left
    };

    void Adopt(QWidget* control, const ControlSpec& def, bool windowed, bool autoSize);
    void Place(const Placement& placement);
    void ChainTabOrder();
    void LinkLabels();

    double scale_ = 1.0;
    QSize designClient_;
    // The style the buttons and bars take instead of the desktop's, where
    // that one paints their faces dark whatever the palette; else none.
    QStyle* controlStyle_ = nullptr;
    bool shown_ = false;
    std::vector<Placement> placements_;
    std::vector<std::pair<int, QWidget*>> tabStops_;
    QWidget* lowestWindowed_ = nullptr;
    // Bars and the name of the label that names each, until it is linked.
    std::vector<std::pair<QtTrackBar*, QString>> unlabelled_;
};

} // namespace platform::qt
