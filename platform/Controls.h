#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Base of every object that can be the sender of an event.
class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// Binds a handler of the form `void Owner::Handler(TObject*)` to an event.
template <class Owner>
TNotifyEvent Bind(Owner* owner, void (Owner::*handler)(TObject*))
{
    return [owner, handler](TObject* sender) { (owner->*handler)(sender); };
}

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

enum Anchor : unsigned {
    akLeft = 1u << 0,
    akTop = 1u << 1,
    akRight = 1u << 2,
    akBottom = 1u << 3,
};

enum class Alignment { Left, Right };

class Control : public TObject {
public:
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool Enabled() const = 0;
};

class Label : public Control {
public:
    // UTF-8 text.
    virtual void SetText(std::string_view text) = 0;
    virtual std::string Text() const = 0;
    virtual void SetFontColor(Rgb color) = 0;
    virtual Rgb FontColor() const = 0;
};

class Button : public Control {
public:
    TNotifyEvent OnClick;
};

class PictureBox : public Control {};

// A track bar keeps its position between Min() and Max(). The rules every
// handler relies on live here, shared by all backends:
//  - SetPosition from code clamps; an unchanged position raises nothing; a
//    changed one moves the visible bar and runs OnChange to completion
//    before returning (handlers may set positions again, nested).
//  - A user move (drag, click, keys) raises OnChange for every scroll
//    notification the backend reports, even when the position is unchanged.
class TrackBar : public Control {
public:
    TNotifyEvent OnChange;

    // The number the bar's readout shows for a position (46 for "   46 Hz"),
    // rising with the position, and the step of its last digit (1, 0.01):
    // what screen readers speak as the bar's value. Unset, they get the
    // position.
    struct Reading {
        std::function<double(int position)> value;
        double resolution = 1;
    };
    Reading ValueReading;

    int Position() const { return position_; }
    int Min() const { return min_; }
    int Max() const { return max_; }
    int LineSize() const { return lineSize_; }
    int PageSize() const { return pageSize_; }

    void SetPosition(int position);

    // Used while the window loads, before events are attached: no event.
    void Load(int min, int max, int position, int lineSize, int pageSize);

protected:
    // Backends call this for each scroll notification of the visible bar.
    void UserScrolled(int visiblePosition);

    // Backends move their visible bar here; must not report a user scroll.
    virtual void ShowPosition(int position) = 0;
    virtual void ShowRange(int min, int max, int lineSize, int pageSize) = 0;

private:
    int Clamp(int value) const;

    int min_ = 0;
    int max_ = 10;
    int position_ = 0;
    int lineSize_ = 1;
    int pageSize_ = 2;
};

} // namespace platform
