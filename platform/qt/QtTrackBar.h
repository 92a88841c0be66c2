#pragma once
#include "platform/Controls.h"
#include "platform/qt/QtControl.h"

#include <QLabel>
#include <QRect>
#include <QSlider>
#include <QString>

#include <utility>

namespace platform::qt {

// A horizontal bar that reports scrolling the way a Windows track bar does:
// every press of a navigation key, every drag step, the end of a drag or of a
// channel click and every key release, whether or not the position moved.
class QtTrackBar final : public QtControl<QSlider, platform::TrackBar> {
public:
    explicit QtTrackBar(QWidget* parent);

    // Where the thumb is drawn, in the bar's own coordinates; lets tests and
    // tools drive the bar with the mouse.
    QRect ThumbRect() const;

    // The label showing this bar's value as the user reads it, if any.
    QLabel* Readout() const;
    void SetReadout(QString name) { readout_ = std::move(name); }

    // A move asked for by an assistive tool: reported like a drag's end.
    void ScrollTo(int position);

    // The bar's value as screen readers get it, the readout's number
    // (ValueReading), for a position; and the position, in range, whose
    // number is nearest to one asked for (the lowest of equals).
    double SpokenValue(int position) const;
    int PositionForSpokenValue(double value) const;

    // The readout has a new text: screen readers are told, at once or, while
    // the bar handles an event of its own, once that is over.
    void ReadoutChanged();

protected:
    bool event(QEvent* event) override;
    void ShowPosition(int position) override;
    void ShowRange(int min, int max, int lineSize, int pageSize) override;

    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void ReportScroll();
    // Tells screen readers of the value if it is not what they were last
    // told: one event for each change they can hear.
    void Announce();

    // A left press the bar took is still held: its release ends the scroll.
    bool pressed_ = false;
    QString readout_;
    // Events of the bar's own being handled, nested.
    int handling_ = 0;
    bool readoutChanged_ = false; // meanwhile
    bool announceQueued_ = false;
    // What screen readers were last told.
    double toldValue_ = 0;
    bool told_ = false;
};

} // namespace platform::qt
