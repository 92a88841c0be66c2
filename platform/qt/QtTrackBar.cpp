#include "platform/qt/QtTrackBar.h"

#include "platform/qt/QtAccessible.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>

namespace platform::qt {

namespace {

bool IsNavigationKey(int key)
{
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
}

} // namespace

QtTrackBar::QtTrackBar(QWidget* parent) : QtControl(Qt::Horizontal, parent)
{
    setTickPosition(QSlider::NoTicks);
    setTracking(true);
    // The wheel moves a Windows bar towards its minimum when rolled up; the
    // keys are mapped by hand below, so this only turns the wheel around.
    setInvertedControls(true);
    // Every action, also one that hits the end of the range, is one scroll
    // notification. Here sliderPosition() is already the new place.
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) { ReportScroll(); });
}

QRect QtTrackBar::ThumbRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

QLabel* QtTrackBar::Readout() const
{
    if (readout_.isEmpty() || !parentWidget())
        return nullptr;
    return parentWidget()->findChild<QLabel*>(readout_, Qt::FindDirectChildrenOnly);
}

void QtTrackBar::ScrollTo(int position)
{
    setSliderPosition(position);
    ReportScroll();
}

void QtTrackBar::ShowPosition(int position)
{
    const QSignalBlocker quiet(this);
    setValue(position);
    // Moved by the program (the level buttons): its handler writes the
    // readout after this, so screen readers hear of it after that.
    if (handling_ == 0 && !announceQueued_) {
        announceQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                announceQueued_ = false;
                Announce();
            },
            Qt::QueuedConnection);
    }
}

void QtTrackBar::ReadoutChanged()
{
    if (handling_ == 0)
        Announce();
    else
        readoutChanged_ = true;
}

bool QtTrackBar::event(QEvent* event)
{
    // A key press runs Qt's slider action, the program's handler and its
    // readout update in here; Qt's own value events from the middle of
    // that are held back (InstallAccessibility), and screen readers are
    // told once it is all done, the readout included.
    const int before = value();
    ++handling_;
    const bool handled = QtControl::event(event);
    --handling_;
    if (handling_ == 0 && (value() != before || readoutChanged_)) {
        readoutChanged_ = false;
        Announce();
    }
    return handled;
}

void QtTrackBar::Announce()
{
    if (!QAccessible::isActive())
        return;
    // A move within one readout step (46 Hz at 100 and at 101) changes
    // nothing a listener could hear.
    const double spoken = SpokenValue(value());
    if (told_ && spoken == toldValue_)
        return;
    told_ = true;
    toldValue_ = spoken;
    AnnounceValue(this);
}

double QtTrackBar::SpokenValue(int position) const
{
    if (ValueReading.value)
        return ValueReading.value(position);
    return position;
}

int QtTrackBar::PositionForSpokenValue(double value) const
{
    // The reading rises with the position: the first position that reads
    // at least `value`, or the one before it if that is nearer.
    int low = minimum();
    int high = maximum();
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (SpokenValue(middle) < value)
            low = middle + 1;
        else
            high = middle;
    }
    if (low > minimum()) {
        const double below = SpokenValue(low - 1);
        if (value - below <= SpokenValue(low) - value) {
            // The lowest position of that reading.
            int first = low - 1;
            while (first > minimum() && SpokenValue(first - 1) == below)
                --first;
            return first;
        }
    }
    return low;
}

void QtTrackBar::ShowRange(int min, int max, int lineSize, int pageSize)
{
    const QSignalBlocker quiet(this);
    setRange(min, max);
    setSingleStep(lineSize);
    setPageStep(pageSize);
}

void QtTrackBar::ReportScroll()
{
    // Qt would only commit the value after the action; a handler reading or
    // setting the position must already see the new one.
    const int position = sliderPosition();
    if (value() != position) {
        const QSignalBlocker quiet(this);
        setValue(position);
    }
    UserScrolled(position);
}

void QtTrackBar::keyPressEvent(QKeyEvent* event)
{
    // Qt raises a horizontal slider with Up and PageUp; Windows lowers it.
    SliderAction action = SliderNoAction;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        action = SliderSingleStepSub;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        action = SliderSingleStepAdd;
        break;
    case Qt::Key_PageUp:
        action = SliderPageStepSub;
        break;
    case Qt::Key_PageDown:
        action = SliderPageStepAdd;
        break;
    case Qt::Key_Home:
        action = SliderToMinimum;
        break;
    case Qt::Key_End:
        action = SliderToMaximum;
        break;
    default:
        QSlider::keyPressEvent(event);
        return;
    }
    event->accept();
    triggerAction(action);
}

void QtTrackBar::keyReleaseEvent(QKeyEvent* event)
{
    // Windows ends a keyboard scroll when the key comes up; X repeats send
    // releases too, but those are not the end of anything.
    if (!IsNavigationKey(event->key())) {
        QSlider::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat())
        ReportScroll();
}

void QtTrackBar::mousePressEvent(QMouseEvent* event)
{
    // Only the left button scrolls a Windows bar.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    QSlider::mousePressEvent(event);
    if (event->isAccepted())
        pressed_ = true;
}

void QtTrackBar::mouseReleaseEvent(QMouseEvent* event)
{
    const bool ends = pressed_ && event->button() == Qt::LeftButton
                      && !(event->buttons() & Qt::LeftButton);
    QSlider::mouseReleaseEvent(event);
    if (ends) {
        pressed_ = false;
        ReportScroll();
    }
}

} // namespace platform::qt
