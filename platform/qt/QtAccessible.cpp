#include "platform/qt/QtAccessible.h"

#include "platform/qt/QtLabel.h"
#include "platform/qt/QtPictureBox.h"
#include "platform/qt/QtTrackBar.h"
#include "platform/qt/QtValueText.h"
#include "platform/qt/QtWindow.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace platform::qt {

namespace {

// The bar's position (100..10000, 0..65535) means nothing to a listener;
// the readout beside it is what a sighted user reads. Qt's AT-SPI bridge
// passes a value on as numbers (current, minimum, maximum, increment), so
// the numbers are the readout's, in its unit; where Qt can also pass the
// readout's text (ValueText), newer screen readers speak that instead. A
// value an assistive tool sets is in that unit too and moves the bar as a
// drag would.
class TrackBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TrackBarAccessible(QtTrackBar* bar)
        : QAccessibleWidget(bar, QAccessible::Slider), valueText_(this)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        if (void* found = valueText_.Cast(type))
            return found;
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value) {
            // Readouts pad numbers to a fixed width for the eye ("   46 Hz").
            if (QLabel* readout = Bar()->Readout())
                return readout->text().trimmed();
            return QString::number(Bar()->value());
        }
        return QAccessibleWidget::text(type);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        // Labelled-by comes from the naming label's buddy, in the base.
        auto found = QAccessibleWidget::relations(match);
        if (match & QAccessible::Controlled) {
            if (QLabel* readout = Bar()->Readout()) {
                if (QAccessibleInterface* target = QAccessible::queryAccessibleInterface(readout))
                    found.append({target, QAccessible::Controlled});
            }
        }
        return found;
    }

    QVariant currentValue() const override { return Bar()->SpokenValue(Bar()->value()); }
    void setCurrentValue(const QVariant& value) override
    {
        Bar()->ScrollTo(Bar()->PositionForSpokenValue(value.toDouble()));
    }
    QVariant maximumValue() const override { return Bar()->SpokenValue(Bar()->maximum()); }
    QVariant minimumValue() const override { return Bar()->SpokenValue(Bar()->minimum()); }
    QVariant minimumStepSize() const override
    {
        return Bar()->ValueReading.value ? Bar()->ValueReading.resolution
                                         : static_cast<double>(Bar()->singleStep());
    }

private:
    QtTrackBar* Bar() const { return static_cast<QtTrackBar*>(widget()); }

    ValueText valueText_;
};

// A label is named by its text as it reads, without the spaces that pad a
// readout to its width ("   46 Hz" is "46 Hz").
class LabelAccessible final : public QAccessibleWidget {
public:
    explicit LabelAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Name && Label()->accessibleName().isEmpty())
            return Label()->text().trimmed();
        return QAccessibleWidget::text(type);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        auto found = QAccessibleWidget::relations(match);
        if (match & QAccessible::Label) {
            if (QWidget* buddy = Label()->buddy()) {
                if (QAccessibleInterface* target = QAccessible::queryAccessibleInterface(buddy))
                    found.append({target, QAccessible::Label});
            }
        }
        return found;
    }

private:
    QLabel* Label() const { return static_cast<QLabel*>(widget()); }
};

// A picture without a name of its own is decoration: the banner repeats
// the title in large letters over a drawn wave. Left out of the window's
// children, a reader moving through the window does not stop at an
// unnamed image; a named picture stays.
bool Decorative(QWidget* widget)
{
    return dynamic_cast<QtPictureBox*>(widget) != nullptr && widget->accessibleName().isEmpty();
}

class WindowAccessible final : public QAccessibleWidget {
public:
    explicit WindowAccessible(QtWindow* window) : QAccessibleWidget(window, QAccessible::Window) {}

    int childCount() const override { return static_cast<int>(Children().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> children = Children();
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children[index]);
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (child == nullptr)
            return -1;
        return static_cast<int>(Children().indexOf(qobject_cast<QWidget*>(child->object())));
    }

private:
    QList<QWidget*> Children() const
    {
        // The base's own list, less the decoration, in the same order.
        QList<QWidget*> children;
        for (int i = 0, n = QAccessibleWidget::childCount(); i < n; ++i) {
            QAccessibleInterface* each = QAccessibleWidget::child(i);
            auto* widget = each ? qobject_cast<QWidget*>(each->object()) : nullptr;
            if (widget != nullptr && !Decorative(widget))
                children.append(widget);
        }
        return children;
    }
};

// Whether the value event going out is a bar's own (AnnounceValue).
bool announcing = false;
QAccessible::UpdateHandler previousHandler = nullptr;

void HoldBackBarValues(QAccessibleEvent* event)
{
    if (event->type() == QAccessible::ValueChanged && !announcing
        && dynamic_cast<QtTrackBar*>(event->object()) != nullptr)
        return;
    if (previousHandler) {
        previousHandler(event);
        return;
    }
    // With a handler installed Qt calls it instead of its platform bridge;
    // everything else reaches the bridge as if there were none.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&HoldBackBarValues);
}

QAccessibleInterface* Create(const QString& /*className*/, QObject* object)
{
    // Asked for every class of the object's chain, most derived first; the
    // first class asked is the one Qt would otherwise answer for itself.
    if (auto* bar = dynamic_cast<QtTrackBar*>(object))
        return new TrackBarAccessible(bar);
    if (auto* window = dynamic_cast<QtWindow*>(object))
        return new WindowAccessible(window);
    if (auto* label = dynamic_cast<QtLabel*>(object))
        return new LabelAccessible(label);
    return nullptr;
}

} // namespace

void InstallAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&Create);
        previousHandler = QAccessible::installUpdateHandler(&HoldBackBarValues);
        return true;
    }();
    (void)installed;
}

void AnnounceValue(QtTrackBar* bar)
{
    announcing = true;
    QAccessibleValueChangeEvent event(bar, bar->SpokenValue(bar->value()));
    QAccessible::updateAccessibility(&event);
    announcing = false;
}

} // namespace platform::qt
