/*
 * Builds in-memory controls and records what is done to them. Each Create method notes the
 * control's name in created, then calls Add, which stores the control in controls_ and returns a
 * reference to it. Label texts and track bar enabling also go to the log, if there is one.
 */
#include "platform/fake/FakeControls.h"

namespace fake {

Label::Label(const platform::ControlSpec& def, CallLog* log)
    : name(def.name), log_(log), text_(def.text)
{
}

void Label::SetText(std::string_view text)
{
    text_ = text;
    if (log_)
        log_->push_back(name + ".text=" + text_);
}

void TrackBar::SetEnabled(bool enabled)
{
    enabled_ = enabled;
    if (log_)
        log_->push_back(name + (enabled ? ".enable" : ".disable"));
}

template <class T, class... Args>
static T& Add(std::vector<std::unique_ptr<platform::Control>>& controls, Args&&... args)
{
    auto control = std::make_unique<T>(std::forward<Args>(args)...);
    // Taken before the move; the control stays where it is on the heap, so the reference survives
    // growth of the vector.
    T& ref = *control;
    controls.push_back(std::move(control));
    return ref;
}

platform::Label& Window::CreateLabel(const platform::ControlSpec& def)
{
    created.emplace_back(def.name);
    return Add<Label>(controls_, def, log_);
}

platform::TrackBar& Window::CreateTrackBar(const platform::ControlSpec& def)
{
    created.emplace_back(def.name);
    return Add<TrackBar>(controls_, def, log_);
}

platform::Button& Window::CreateButton(const platform::ControlSpec& def)
{
    created.emplace_back(def.name);
    return Add<Button>(controls_, def);
}

platform::PictureBox& Window::CreatePictureBox(const platform::ControlSpec& def)
{
    created.emplace_back(def.name);
    return Add<PictureBox>(controls_);
}

platform::TCloseAction Window::Close()
{
    // The result when no handler is attached or the handler leaves the action alone.
    platform::TCloseAction action = platform::TCloseAction::caHide;
    if (OnClose)
        OnClose(this, action);
    return action;
}

} // namespace fake
