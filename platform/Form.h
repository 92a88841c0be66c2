#pragma once
#include "platform/Controls.h"

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The design data (platform/FormSpec.h) is only passed by reference here.
struct ControlSpec;
struct FormSpec;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// A top-level window. It owns the controls it creates.
class Window : public TObject {
public:
    TNotifyEvent OnShow; // first showing, before the first paint
    std::function<void(TObject* sender, TCloseAction& action)> OnClose;

    virtual Label& CreateLabel(const ControlSpec& def) = 0;
    virtual TrackBar& CreateTrackBar(const ControlSpec& def) = 0;
    virtual Button& CreateButton(const ControlSpec& def) = 0;
    virtual PictureBox& CreatePictureBox(const ControlSpec& def) = 0;

    // The user's decimal separator, for number texts.
    virtual std::string DecimalSeparator() const = 0;
};

// The application object: one per process, owns the main window.
class Application {
public:
    virtual ~Application() = default;
    virtual void SetTitle(std::string_view title) = 0;
    virtual Window& CreateMainWindow(const FormSpec& def) = 0;
    // Shows the main window as the desktop asked the process to start, then
    // runs the message loop until the main window has closed.
    virtual int Run() = 0;
};

} // namespace platform
