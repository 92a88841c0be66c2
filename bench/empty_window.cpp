// The floor for the program's memory: an empty Qt window with two
// sliders, nothing else, started and measured as the program is.
#include <QApplication>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("empty window with two sliders"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QSlider(Qt::Horizontal));
    layout->addWidget(new QSlider(Qt::Horizontal));
    window.resize(305, 218);
    window.show();
    return application.exec();
}
