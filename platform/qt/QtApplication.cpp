#include "platform/Platform.h"
#include "platform/qt/QtWindow.h"

#include <QApplication>

#include <memory>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

class QtApplication final : public Application {
public:
    QtApplication(int& argc, char** argv) : app_(argc, argv) {}

    void SetTitle(std::string_view title) override
    {
        title_ = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        // The desktop matches windows to their launcher by this name; the
        // program's own name is the one its desktop file carries.
        if (QGuiApplication::desktopFileName().isEmpty())
            QGuiApplication::setDesktopFileName(QCoreApplication::applicationName());
        ApplyTitle();
    }

    Window& CreateMainWindow(const FormSpec& spec) override
    {
        if (window_)
            throw std::logic_error("the application already has its main window");
        window_ = std::make_unique<qt::QtWindow>(spec);
        return *window_;
    }

    int Run() override
    {
        if (!window_) {
            if (title_)
                QGuiApplication::setApplicationDisplayName(*title_);
            return 0;
        }
        // The caption gets fixed when the native window is made; see ApplyTitle.
        window_->winId();
        ApplyTitle();
        // show() already takes the state the platform asks new windows to
        // start in, and -qwindowgeometry is applied by Qt itself.
        window_->show();
        return QApplication::exec();
    }

private:
    // Qt's X11 windows (and others sharing its helper) append
    // " — <display name>" to any caption set while a display name exists, but
    // the caption must read exactly as designed. So the display name is only set once the main window's native
    // window holds its caption; the caption never changes after that.
    void ApplyTitle()
    {
        if (!title_)
            return;
        if (!window_ || !window_->testAttribute(Qt::WA_WState_Created))
            return;
        QGuiApplication::setApplicationDisplayName(*title_);
    }

    QApplication app_;                       // outlives the window below
    std::unique_ptr<qt::QtWindow> window_;
    std::optional<QString> title_;
};

} // namespace

std::unique_ptr<Application> CreateApplication(int& argc, char** argv)
{
    return std::make_unique<QtApplication>(argc, argv);
}

} // namespace platform
