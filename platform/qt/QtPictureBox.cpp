#include "platform/qt/QtPictureBox.h"

#include "platform/qt/QtText.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>

namespace platform::qt {

QImage ReadBuiltInImage(const QString& path)
{
    // Named by its suffix and never guessed from its content: a guess
    // loads and asks every image plugin installed (gif, ico, jpeg, ...),
    // about 0.3 MB resident for pictures Qt reads by itself.
    QImageReader reader(path, QFileInfo(path).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QtPictureBox::QtPictureBox(QWidget* parent, std::string_view resource) : QtControl(parent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setScaledContents(false);
    const QString path = QStringLiteral(":/") + ToQString(resource);
    // A build without the picture still runs; the box just stays empty.
    if (!resource.empty() && QFile::exists(path))
        setPixmap(QPixmap::fromImage(ReadBuiltInImage(path)));
}

} // namespace platform::qt
