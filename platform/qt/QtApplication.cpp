#include "platform/Platform.h"
#include "platform/qt/QtWindow.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void CannotOpenDisplay(const std::string& why)
{
    std::fprintf(stderr, "tessamor: cannot open the display: %s\n", why.c_str());
    std::fflush(stderr);
    // No clean-up to run: nothing but this message exists yet, and Qt is
    // half constructed when this is called from its start-up.
    std::_Exit(EXIT_FAILURE);
}

bool HasValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without a display Qt reports a fatal error while QApplication is built,
// which aborts the process with a core dump and half a page of advice.
// Left to pick its platform itself, it can only reach an X or Wayland
// display through these variables, so their absence is told plainly here.
void CheckDisplay(int argc, char** argv)
{
    if (HasValue("QT_QPA_PLATFORM"))
        return;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return;
    }
    if (!HasValue("DISPLAY") && !HasValue("WAYLAND_DISPLAY"))
        CannotOpenDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
}

// Everything else that stops the platform plugin (an X server that does
// not answer, a plugin named that cannot start) arrives as Qt messages:
// warnings first, then the fatal one. While QApplication is being built
// they are held back, and a fatal one becomes our one line and exit code
// instead of an abort. Once it is built the held warnings go out as usual.
class StartupMessages {
public:
    StartupMessages() { previous_ = qInstallMessageHandler(&Handle); }
    ~StartupMessages()
    {
        qInstallMessageHandler(previous_);
        for (const Held& held : held_)
            qt_message_output(held.type, QMessageLogContext(), held.text);
        held_.clear();
    }
    StartupMessages(const StartupMessages&) = delete;
    StartupMessages& operator=(const StartupMessages&) = delete;

private:
    struct Held {
        QtMsgType type;
        QString text;
    };

    static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type == QtFatalMsg) {
            // Qt's own first line names the cause ("could not connect to
            // display :9"); its last one is general advice.
            QString why = text.section(QLatin1Char('\n'), 0, 0).trimmed();
            for (const Held& held : held_) {
                if (held.text.contains(QLatin1String("display"), Qt::CaseInsensitive)) {
                    why = held.text.section(QLatin1Char('\n'), 0, 0).trimmed();
                    break;
                }
            }
            CannotOpenDisplay(why.toStdString());
        }
        held_.push_back({type, text});
    }

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::vector<Held> held_;
};

// Built before the QApplication member, so both checks come first.
struct DisplayCheck {
    DisplayCheck(int argc, char** argv) { CheckDisplay(argc, argv); }
};

// The write end of the pipe below, for the signal handler; -1 when none.
volatile std::sig_atomic_t closeRequestFd = -1;

extern "C" void RequestCloseOnSignal(int signal)
{
    // Only async-signal-safe calls in here. A full pipe already holds a
    // request, so a failed write loses nothing.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (const int fd = closeRequestFd; fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = saved;
}

// SIGTERM (a logout, a service manager, kill), SIGINT (Ctrl+C in a
// terminal) and SIGHUP (the terminal went away) close the program as its
// close button does: the window's close handler runs, the tone fades out
// and drains, and the exit status is 0. Left to their default, they would
// end the process mid-wave, a click on the speakers. The handler only
// writes to a pipe; the UI thread reads it between events. The handlers
// go in before QApplication is built, so a signal during start-up waits
// for the event loop rather than ending the process, and they stay until
// the application goes, after the sound's fade. A signal the program was
// started with ignored (nohup, a background job) stays ignored.
class CloseOnSignals {
public:
    CloseOnSignals()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return; // the signals keep their default: an end, as before
        readFd_ = ends[0];
        writeFd_ = ends[1];
        closeRequestFd = writeFd_;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (sigaction(kSignals[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = &RequestCloseOnSignal;
            sigemptyset(&action.sa_mask);
            // libpulse's and Qt's threads go on with their calls.
            action.sa_flags = SA_RESTART;
            installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }
    ~CloseOnSignals()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (installed_[i])
                sigaction(kSignals[i], &previous_[i], nullptr);
        }
        closeRequestFd = -1;
        if (readFd_ >= 0) {
            close(readFd_);
            close(writeFd_);
        }
    }
    CloseOnSignals(const CloseOnSignals&) = delete;
    CloseOnSignals& operator=(const CloseOnSignals&) = delete;

    // Once the application exists: `close` runs on the UI thread for the
    // signals that came, once for those that came together.
    template <class Close>
    void Listen(QObject* context, Close close)
    {
        if (readFd_ < 0)
            return;
        auto* notifier = new QSocketNotifier(readFd_, QSocketNotifier::Read, context);
        QObject::connect(notifier, &QSocketNotifier::activated, context, [this, close] {
            char bytes[16];
            while (read(readFd_, bytes, sizeof bytes) > 0) {
            }
            close();
        });
    }

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    int readFd_ = -1;
    int writeFd_ = -1;
    struct sigaction previous_[std::size(kSignals)] {};
    bool installed_[std::size(kSignals)] = {};
};

class QtApplication final : public Application {
public:
    QtApplication(int& argc, char** argv) : check_(argc, argv), app_(argc, argv)
    {
        messages_.reset();
        signals_.Listen(&app_, [this] {
            // Closing the window ends the event loop, as the last window
            // closed; close() on a closed window does nothing.
            if (window_)
                window_->close();
            else
                QCoreApplication::quit();
        });
    }

    void SetTitle(std::string_view title) override
    {
        title_ = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        // The desktop matches windows to their launcher by this name; the
        // program's own name is the one its desktop file carries.
        if (QGuiApplication::desktopFileName().isEmpty())
            QGuiApplication::setDesktopFileName(QCoreApplication::applicationName());
        ApplyTitle();
    }

    Window& CreateMainWindow(const FormSpec& def) override
    {
        if (window_)
            throw std::logic_error("the application already has its main window");
        window_ = std::make_unique<qt::QtWindow>(def);
        return *window_;
    }

    int Run() override
    {
        if (!window_) {
            if (title_)
                QGuiApplication::setApplicationDisplayName(*title_);
            return 0;
        }
        // show() already takes the state the platform asks new windows to
        // start in, and -qwindowgeometry is applied by Qt itself. The caption
        // goes to the display within it; see ApplyTitle.
        window_->show();
        ApplyTitle();
        return QApplication::exec();
    }

private:
    // The application's title is Qt's display name: the title of a dialog
    // that names none (a message box). But Qt's X11 and Wayland windows
    // append " — <display name>" to a caption each time they hand it to the
    // display, and the caption must read exactly as designed. An X11 window
    // hands it over when its native window is made; a Wayland one when it
    // gets its xdg_toplevel, which is only when it is shown (and again
    // whenever it is shown anew, which the main window never is: closing it
    // ends the program). So the display name is only set once the main
    // window is shown; the caption never changes after that.
    void ApplyTitle()
    {
        if (!title_)
            return;
        if (!window_ || !window_->isVisible())
            return;
        QGuiApplication::setApplicationDisplayName(*title_);
    }

    DisplayCheck check_;
    CloseOnSignals signals_;
    // Only while app_ is built; see StartupMessages.
    std::optional<StartupMessages> messages_{std::in_place};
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
