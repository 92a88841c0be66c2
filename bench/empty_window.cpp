// The floors for the program's memory, started and measured as the program
// is: an empty Qt window with two sliders, nothing else; with
// TESSAMOR_FLOOR_TEXTS=1, the same window with the program's kinds of
// texts too (labels and two small push buttons, in the program's font and
// drawn the same way), which is what any Qt window showing a line of text
// costs before it plays a sound.
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const char* asked = std::getenv("TESSAMOR_FLOOR_TEXTS");
    const bool texts = asked != nullptr && std::strcmp(asked, "1") == 0;
    QWidget window;
    window.setWindowTitle(texts ? QStringLiteral("empty window with two sliders and texts")
                                : QStringLiteral("empty window with two sliders"));
    auto* layout = new QVBoxLayout(&window);
    if (texts) {
        const bool verdana = QFontDatabase::families().contains(QStringLiteral("Verdana"), Qt::CaseInsensitive);
        QFont font(verdana ? QStringLiteral("Verdana") : QStringLiteral("DejaVu Sans"));
        font.setPixelSize(11);
        font.setStyleStrategy(QFont::PreferNoShaping);
        window.setFont(font);
        layout->addWidget(new QLabel(QStringLiteral("Frequenz")));
    }
    layout->addWidget(new QSlider(Qt::Horizontal));
    if (texts) {
        layout->addWidget(new QLabel(QStringLiteral("46 Hz")));
        layout->addWidget(new QLabel(QStringLiteral("Lautst\u00e4rke")));
    }
    layout->addWidget(new QSlider(Qt::Horizontal));
    if (texts) {
        layout->addWidget(new QPushButton(QStringLiteral("<")));
        layout->addWidget(new QPushButton(QStringLiteral(">")));
        layout->addWidget(new QLabel(QStringLiteral("93.98")));
    }
    window.resize(305, 218);
    window.show();
    return application.exec();
}
