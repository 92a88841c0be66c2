#pragma once
#include "platform/Form.h"
#include "platform/FormSpec.h"

#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QSlider>
#include <QWidget>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::qt {

// Layout arithmetic, free of widgets so it can be checked on its own.

// How much the design layout grows on this screen: the ratio of the real text
// height to the one the layout was drawn with. Close to 1 it is exactly 1, so
// a normal screen shows the design pixel for pixel.
double LayoutScale(int textHeight, int designTextHeight);

// Scales the edges rather than the size, so neighbouring controls stay
// neighbours after rounding.
QRect ScaleRect(const Rect& design, double scale);

// Where a control goes when the client area is no longer its design size:
// anchored edges keep their distance to the matching client edge.
QRect AnchoredRect(const QRect& design, QSize designClient, QSize client, unsigned anchors);

class QtWindow;

class QtLabel final : public QLabel, public platform::Label {
public:
    QtLabel(QtWindow& owner, Alignment alignment);

    void SetText(std::string_view text) override;
    std::string Text() const override;
    void SetFontColor(Rgb color) override;
    Rgb FontColor() const override;
    void SetEnabled(bool enabled) override;
    bool Enabled() const override;

private:
    QtWindow& owner_;
};

class QtButton final : public QPushButton, public platform::Button {
public:
    explicit QtButton(QWidget* parent);

    void SetEnabled(bool enabled) override;
    bool Enabled() const override;
};

class QtPictureBox final : public QLabel, public platform::PictureBox {
public:
    QtPictureBox(QWidget* parent, std::string_view resource);

    void SetEnabled(bool enabled) override;
    bool Enabled() const override;
};

// A horizontal bar that reports scrolling the way a Windows track bar does:
// every press of a navigation key, every drag step, the end of a drag or of a
// channel click and every key release, whether or not the position moved.
class QtTrackBar final : public QSlider, public platform::TrackBar {
public:
    explicit QtTrackBar(QWidget* parent);

    void SetEnabled(bool enabled) override;
    bool Enabled() const override;

    // Where the thumb is drawn, in the bar's own coordinates; lets tests and
    // tools drive the bar with the mouse.
    QRect ThumbRect() const;

    // The label showing this bar's value as the user reads it, if any.
    QLabel* Readout() const;
    void SetReadout(QString name) { readout_ = std::move(name); }

    // A move asked for by an assistive tool: reported like a drag's end.
    void ScrollTo(int position);

protected:
    void ShowPosition(int position) override;
    void ShowRange(int min, int max, int lineSize, int pageSize) override;

    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void ReportScroll();

    // A left press the bar took is still held: its release ends the scroll.
    bool pressed_ = false;
    QString readout_;
};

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
    bool shown_ = false;
    std::vector<Placement> placements_;
    std::vector<std::pair<int, QWidget*>> tabStops_;
    QWidget* lowestWindowed_ = nullptr;
    // Bars and the name of the label that names each, until it is linked.
    std::vector<std::pair<QtTrackBar*, QString>> unlabelled_;
};

} // namespace platform::qt
