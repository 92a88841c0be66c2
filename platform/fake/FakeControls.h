/*
 * In-memory controls and a window that let tests drive a form without a screen. The window hands
 * out its controls as references to the platform interfaces, and tests play the user through
 * Click, UserScroll, Show and Close. What the form does in response is read back from plain
 * members or from the call log. That log is borrowed through a raw pointer, so it has to outlive
 * the controls and the window holding it.
 */
#pragma once
#include "platform/Form.h"
#include "platform/FormSpec.h"

#include <memory>
#include <string>
#include <vector>

namespace fake {

// Every fake appends what it is asked to do here, so tests can check the
// order of calls across controls, the player and the level device.
using CallLog = std::vector<std::string>;

class Label final : public platform::Label {
public:
    Label(const platform::ControlSpec& def, CallLog* log);
    void SetText(std::string_view text) override;
    std::string Text() const override { return text_; }
    void SetFontColor(platform::Rgb color) override { color_ = color; }
    platform::Rgb FontColor() const override { return color_; }
    void SetEnabled(bool enabled) override { enabled_ = enabled; }
    bool Enabled() const override { return enabled_; }
    std::string name;

private:
    CallLog* log_;
    std::string text_;
    platform::Rgb color_{};
    bool enabled_ = true;
};

class Button final : public platform::Button {
public:
    explicit Button(const platform::ControlSpec& def) : name(def.name), text(def.text) {}
    // Runs the handler synchronously, so its effects can be checked as soon as this returns. With
    // no handler set nothing happens, and enabled_ is not consulted.
    void Click() { if (OnClick) OnClick(this); }
    void SetEnabled(bool enabled) override { enabled_ = enabled; }
    bool Enabled() const override { return enabled_; }
    std::string name, text;

private:
    bool enabled_ = true;
};

class PictureBox final : public platform::PictureBox {
public:
    void SetEnabled(bool enabled) override { enabled_ = enabled; }
    bool Enabled() const override { return enabled_; }

private:
    bool enabled_ = true;
};

class TrackBar final : public platform::TrackBar {
public:
    TrackBar(const platform::ControlSpec& def, CallLog* log) : name(def.name), log_(log) {}
    // A scroll notification as the visible bar reports it.
    void UserScroll(int visiblePosition) { UserScrolled(visiblePosition); }
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled_; }
    // Written by ShowPosition alone; UserScroll passes its value to the base class and does not
    // store it here.
    int shownPosition = 0;
    std::string name;

protected:
    void ShowPosition(int position) override { shownPosition = position; }
    void ShowRange(int, int, int, int) override {}

private:
    CallLog* log_;
    bool enabled_ = true;
};

class Window final : public platform::Window {
public:
    // The separator is a parameter so a test can try "," without touching the process locale.
    explicit Window(CallLog* log = nullptr, std::string decimalSeparator = ".")
        : log_(log), separator_(std::move(decimalSeparator)) {}

    platform::Label& CreateLabel(const platform::ControlSpec& def) override;
    platform::TrackBar& CreateTrackBar(const platform::ControlSpec& def) override;
    platform::Button& CreateButton(const platform::ControlSpec& def) override;
    platform::PictureBox& CreatePictureBox(const platform::ControlSpec& def) override;
    std::string DecimalSeparator() const override { return separator_; }

    void Show() { if (OnShow) OnShow(this); }
    platform::TCloseAction Close();

    std::vector<std::string> created; // names, in creation order

private:
    CallLog* log_;
    std::string separator_;
    // Held by pointer so that growth of the vector does not move a control that a form already
    // refers to.
    std::vector<std::unique_ptr<platform::Control>> controls_;
};

} // namespace fake
