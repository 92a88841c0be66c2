#include "platform/qt/QtAccessible.h"

#include "platform/qt/QtTrackBar.h"
#include "platform/qt/QtWindow.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace platform::qt {

namespace {

// The bar's value is a raw position (100..10000, 0..65535) that means
// nothing to a listener; the readout beside it is what a sighted user reads,
// so that is the value's text. The numbers stay positions, so an assistive
// tool that sets a value moves the bar as a drag would.
class TrackBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TrackBarAccessible(QtTrackBar* bar) : QAccessibleWidget(bar, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override
    {
        switch (type) {
        case QAccessible::Value:
            return ValueText();
        case QAccessible::Description:
            // Qt's AT-SPI bridge carries no value text, only numbers (its
            // Value interface has no Text property); the description is
            // where Orca and friends pick it up.
            if (Bar()->accessibleDescription().isEmpty())
                return ValueText();
            break;
        default:
            break;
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

    QVariant currentValue() const override { return Bar()->value(); }
    void setCurrentValue(const QVariant& value) override { Bar()->ScrollTo(value.toInt()); }
    QVariant maximumValue() const override { return Bar()->maximum(); }
    QVariant minimumValue() const override { return Bar()->minimum(); }
    QVariant minimumStepSize() const override { return Bar()->singleStep(); }

private:
    QtTrackBar* Bar() const { return static_cast<QtTrackBar*>(widget()); }

    QString ValueText() const
    {
        // Readouts pad numbers to a fixed width for the eye ("   46 Hz").
        if (QLabel* readout = Bar()->Readout())
            return readout->text().trimmed();
        return QString::number(Bar()->value());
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
        return new QAccessibleWidget(window, QAccessible::Window);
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
    QAccessibleValueChangeEvent event(bar, bar->value());
    QAccessible::updateAccessibility(&event);
    announcing = false;
}

} // namespace platform::qt
