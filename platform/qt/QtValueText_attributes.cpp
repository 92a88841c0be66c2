/*
 * Answers a request for the attributes interface with an object that asks its owner for the value
 * text afresh at each query, so no stale copy is kept.
 */
#include "platform/qt/QtValueText.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

namespace platform::qt {

// Qt's AT-SPI bridge passes custom attributes on as object attributes,
// name for name.
class ValueText::Attributes final : public QAccessibleAttributesInterface {
public:
    explicit Attributes(const QAccessibleInterface* owner) : owner_(owner) {}

    QList<QAccessible::Attribute> attributeKeys() const override
    {
        return {QAccessible::Attribute::Custom};
    }

    QVariant attributeValue(QAccessible::Attribute key) const override
    {
        if (key != QAccessible::Attribute::Custom)
            return {};
        const QHash<QString, QString> attributes{
            {QStringLiteral("valuetext"), owner_->text(QAccessible::Value)}};
        return QVariant::fromValue(attributes);
    }

private:
    // Not owned: it must stay valid for as long as attributes are queried.
    const QAccessibleInterface* owner_;
};

ValueText::ValueText(const QAccessibleInterface* owner)
    : attributes_(std::make_unique<Attributes>(owner))
{
}

// Defined here, where Attributes is complete, because unique_ptr needs that to delete it.
ValueText::~ValueText() = default;

void* ValueText::Cast(QAccessible::InterfaceType type)
{
    // Converted to the interface type before it becomes void*, since the caller casts it back to
    // exactly that type.
    if (type == QAccessible::AttributesInterface)
        return static_cast<QAccessibleAttributesInterface*>(attributes_.get());
    return nullptr;
}

} // namespace platform::qt
