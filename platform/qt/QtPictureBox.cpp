#include "platform/qt/QtPictureBox.h"

#include "platform/qt/QtText.h"

#include <QFile>
#include <QPixmap>

namespace platform::qt {

QtPictureBox::QtPictureBox(QWidget* parent, std::string_view resource) : QtControl(parent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setScaledContents(false);
    const QString path = QStringLiteral(":/") + ToQString(resource);
    // A build without the picture still runs; the box just stays empty.
    if (!resource.empty() && QFile::exists(path))
        setPixmap(QPixmap(path));
}

} // namespace platform::qt
