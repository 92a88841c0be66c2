#include "Win32TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win32test;

platform::ControlSpec BarSpec(int min, int max, int position)
{
    platform::ControlSpec def;
    def.kind = platform::ControlSpec::Kind::TrackBar;
    def.name = "bar";
    def.bounds = {16, 112, 281, 25};
    def.anchors = platform::akLeft | platform::akTop | platform::akRight;
    def.min = min;
    def.max = max;
    def.position = position;
    def.lineSize = 1;
    def.pageSize = 2;
    def.tabOrder = 0;
    return def;
}

// One bar alone on the main window, shown, with every change recorded.
struct Bar : testing::Test {
    // Has to be called first in each test, as the pointers below are null until then. The range
    // differs between tests, which is why this is not done in a constructor.
    void Make(int min, int max, int position)
    {
        window = &static_cast<Win32Window&>(app.CreateMainWindow(ui::Form1Design()));
        const platform::ControlSpec def = BarSpec(min, max, position);
        bar = &window->CreateTrackBar(def);
        bar->Load(def.min, def.max, def.position, def.lineSize, def.pageSize);
        bar->OnChange = [this](platform::TObject* sender) {
            EXPECT_EQ(sender, bar);
            // Reads the position from the bar, so the new value must be stored before the event is
            // raised.
            changes.push_back(bar->Position());
        };
        handle = window->Child("bar")->Handle();
        window->Show(SW_SHOWNORMAL);
        Pump();
        spy = std::make_unique<ScrollSpy>(window->Handle());
    }
    // Asks the control itself, so that a test compares what the native bar holds with what the
    // wrapper reports. Suits only messages that need no parameters.
    int Native(UINT message) const { return static_cast<int>(SendMessageW(handle, message, 0, 0)); }

    Win32Application app;
    Win32Window* window = nullptr;
    platform::TrackBar* bar = nullptr;
    HWND handle = nullptr;
    // Declared after app and so destroyed before it, which takes the subclass off while the
    // application still exists.
    std::unique_ptr<ScrollSpy> spy;
    std::vector<int> changes;
};

struct RangeCase {
    const char* name;
    int min, max, position;
};

class BarRange : public Bar, public testing::WithParamInterface<RangeCase> {};

TEST_P(BarRange, TheNativeBarHoldsTheWholeRange)
{
    const RangeCase& c = GetParam();
    Make(c.min, c.max, c.position);
    EXPECT_EQ(Native(TBM_GETRANGEMIN), c.min);
    EXPECT_EQ(Native(TBM_GETRANGEMAX), c.max);
    EXPECT_EQ(Native(TBM_GETPOS), c.position);
    EXPECT_EQ(Native(TBM_GETLINESIZE), 1);
    EXPECT_EQ(Native(TBM_GETPAGESIZE), 2);
    EXPECT_EQ(Native(TBM_GETTHUMBLENGTH), 20);
    const LONG style = GetWindowLongW(handle, GWL_STYLE);
    // TBS_HORZ is zero and cannot be tested for, so a horizontal bar shows only by the absence of
    // TBS_VERT.
    EXPECT_FALSE(style & TBS_VERT);
    EXPECT_TRUE(style & TBS_NOTICKS);
    // The control accepts a set thumb length only with this style.
    EXPECT_TRUE(style & TBS_FIXEDLENGTH);
    EXPECT_TRUE(style & WS_TABSTOP);
    // Loading is not a user move.
    EXPECT_TRUE(spy->codes.empty());
    EXPECT_TRUE(changes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, BarRange,
    testing::Values(RangeCase{"Volume", 0, 65535, 32768},
                    RangeCase{"VolumeAtTop", 0, 65535, 65535},
                    RangeCase{"Frequency", 100, 10000, 100},
                    // Past 32767 a packed 16-bit half would read back negative.
                    RangeCase{"WideAboveSignedHalf", 40000, 65535, 50000}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetCase {
    const char* name;
    int requested, shown;
    std::vector<int> changes;
};

class BarSetFromCode : public Bar, public testing::WithParamInterface<SetCase> {};

TEST_P(BarSetFromCode, MovesTheBarWithoutAScrollNotification)
{
    const SetCase& c = GetParam();
    // Starts at 32768 so that the "Unchanged" case asks for the position the bar already has; the
    // other cases move away from it, 70000 ending at 65535 and -1 at 0.
    Make(0, 65535, 32768);
    bar->SetPosition(c.requested);
    Pump();
    EXPECT_EQ(Native(TBM_GETPOS), c.shown);
    EXPECT_EQ(bar->Position(), c.shown);
    // A notification here would pass through the handler as if the user had scrolled, and the
    // change would be reported twice.
    EXPECT_TRUE(spy->codes.empty());
    // The one change event is SetPosition's own.
    EXPECT_EQ(changes, c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, BarSetFromCode,
    testing::Values(SetCase{"Changed", 40000, 40000, {40000}},
                    SetCase{"Unchanged", 32768, 32768, {}},
                    SetCase{"Top", 65535, 65535, {65535}},
                    SetCase{"PastTheTopIsClamped", 70000, 65535, {65535}},
                    SetCase{"BelowZeroIsClamped", -1, 0, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
    const char* name;
    int start;
    WPARAM key;
    std::vector<int> codes;    // notifications for key down, then key up; {}: any
    std::vector<int> changes;  // positions seen by the change handler
};

class BarKeys : public Bar, public testing::WithParamInterface<KeyCase> {};

TEST_P(BarKeys, EveryNotificationRaisesOneChangeEndOfTrackIncluded)
{
    const KeyCase& c = GetParam();
    Make(100, 10000, c.start);
    SetFocus(handle);
    SendMessageW(handle, WM_KEYDOWN, c.key, 1);
    // The bits say what a real release says: a repeat count of 1, the key was down before, and it
    // is now going up.
    SendMessageW(handle, WM_KEYUP, c.key, static_cast<LPARAM>(0xC0000001u));
    Pump();
    if (c.codes.empty()) {
        // Whether a key that cannot move the bar is reported varies between
        // implementations of the control; the end of the key press always is.
        ASSERT_FALSE(spy->codes.empty());
        EXPECT_EQ(spy->codes.back(), TB_ENDTRACK);
        // The number of notifications is left open, but each must have raised one change at the
        // unmoved position: two codes call for {100, 100}, a lone TB_ENDTRACK for {100}.
        EXPECT_EQ(changes, std::vector<int>(spy->codes.size(), c.changes.front()));
    } else {
        EXPECT_EQ(spy->codes, c.codes);
        EXPECT_EQ(changes, c.changes);
    }
    // Wrapper and control must agree even when nothing moved.
    EXPECT_EQ(bar->Position(), Native(TBM_GETPOS));
}

// Each key gives two notifications, the move and TB_ENDTRACK, and so the same position twice: Page
// Down from 100 with a page of 2 gives 102, 102. The codes name the ends the other way round from
// the values, TB_BOTTOM being the maximum and TB_TOP the minimum.
INSTANTIATE_TEST_SUITE_P(
    Keys, BarKeys,
    testing::Values(KeyCase{"RightStepsOneLine", 100, VK_RIGHT, {TB_LINEDOWN, TB_ENDTRACK}, {101, 101}},
                    KeyCase{"LeftStepsBack", 500, VK_LEFT, {TB_LINEUP, TB_ENDTRACK}, {499, 499}},
                    KeyCase{"EndGoesToTheTop", 100, VK_END, {TB_BOTTOM, TB_ENDTRACK}, {10000, 10000}},
                    KeyCase{"HomeGoesToTheBottom", 5000, VK_HOME, {TB_TOP, TB_ENDTRACK}, {100, 100}},
                    KeyCase{"PageDownStepsOnePage", 100, VK_NEXT, {TB_PAGEDOWN, TB_ENDTRACK}, {102, 102}},
                    // Nothing moves, yet the handler still runs for each notification.
                    KeyCase{"LeftAtTheBottomStays", 100, VK_LEFT, {}, {100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bar, DraggingTheThumbReportsEveryStepAndTheEnd)
{
    Make(0, 100, 0);
    RECT thumb{};
    SendMessageW(handle, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    const int y = (thumb.top + thumb.bottom) / 2;
    // The middle of the thumb, since a press on the channel beside it would page the bar instead
    // of starting a drag.
    const int x = (thumb.left + thumb.right) / 2;
    SendMessageW(handle, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(handle, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x + 60, y));
    SendMessageW(handle, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x + 120, y));
    // Released at the x of the last move, so letting go adds no further movement.
    SendMessageW(handle, WM_LBUTTONUP, 0, MAKELPARAM(x + 120, y));
    Pump();

    ASSERT_FALSE(spy->codes.empty());
    // One change for each notification, however many the control chooses to send for the two
    // moves.
    EXPECT_EQ(spy->codes.size(), changes.size());
    EXPECT_EQ(spy->codes.back(), TB_ENDTRACK);
    // The thumb was let go where the drag ended, the last two notifications
    // both report the final place.
    const int final = Native(TBM_GETPOS);
    // Guards against a drag that never took hold, where a bar still at 0 would satisfy the two
    // comparisons below.
    EXPECT_GT(final, 0);
    EXPECT_EQ(changes.back(), final);
    EXPECT_EQ(bar->Position(), final);
    // Searched for anywhere in the list, as only the last code has a fixed place.
    EXPECT_NE(std::find(spy->codes.begin(), spy->codes.end(), TB_THUMBTRACK), spy->codes.end());
}

} // namespace
