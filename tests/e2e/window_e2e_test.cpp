// The real program under a private X server: its window's size, limits,
// colours and the place of every control, read from the X server itself.
#include "../support/X11Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <X11/Xlib.h>

using namespace std::chrono_literals;
using testsupport::Geometry;

namespace {

using testsupport::kProgramCaption;
constexpr unsigned kBackground = 0xFFDE8F;

// Each control as a native child window (Qt makes one per widget when asked
// to), so its place can be read exactly.
std::vector<Geometry> ChildWindows(const std::string& display, unsigned long window)
{
    Display* d = XOpenDisplay(display.c_str());
    std::vector<Geometry> result;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
                result.push_back({a.x, a.y, a.width, a.height});
        }
        XFree(children);
    }
    XCloseDisplay(d);
    return result;
}

struct Expected {
    const char* name;
    int left, top, width, height; // width 0: sized to its text
    bool rightAligned;            // then `left` is the right edge
    bool stretches = false;       // anchored left and right
};

bool Matches(const Geometry& g, const Expected& e, int widen)
{
    auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
    if (!near(g.y, e.top) || !near(g.height, e.height))
        return false;
    if (e.rightAligned)
        return near(g.x + g.width, e.left + widen);
    if (!near(g.x, e.left))
        return false;
    return e.width == 0 || near(g.width, e.width + (e.stretches ? widen : 0));
}

// Places in the client area: the sliders stretch with the right edge, the
// readouts keep their right edges 20 pixels from it, the rest stays.
const Expected kControls[] = {
    {"Label3", 24, 96, 0, 13, false},
    {"FreqLabel", 285, 136, 0, 13, true},
    {"Label4", 24, 152, 0, 13, false},
    {"Image1", 17, 8, 270, 85, false},
    {"VolLabel", 285, 195, 0, 13, true},
    {"FreqTrackBar", 16, 112, 281, 25, false, true},
    {"VolTrackbar", 16, 168, 281, 25, false, true},
    {"Button1", 24, 192, 17, 17, false},
    {"Button2", 48, 192, 17, 17, false},
};

Expected Scaled(Expected e, double scale)
{
    auto s = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    e.left = s(e.left);
    e.top = s(e.top);
    e.width = s(e.width);
    e.height = s(e.height);
    return e;
}

class RealWindow : public testing::Test {
protected:
    void SetUp() override { Launch(1.0); }

    void Launch(double scale)
    {
        scale_ = scale;
        if (program) {
            program.reset();
            // The old window must be gone before the new one is looked for.
            for (int i = 0; i < 100 && x.FindWindow(kProgramCaption, 0ms); ++i)
                std::this_thread::sleep_for(20ms);
        }
        // No sound server here: the window must work all the same.
        program = std::make_unique<testsupport::Process>(testsupport::StartProgram(
            TESSAMOR_PROGRAM, xvfb.Display(), "unix:/nonexistent",
            {"QT_USE_NATIVE_WINDOWS=1", "QT_SCALE_FACTOR=" + std::to_string(scale), "LANG=C.UTF-8"}));
        const auto found = x.FindWindow(kProgramCaption, 10s);
        ASSERT_TRUE(found) << "no window titled " << kProgramCaption;
        window = *found;
        x.Sync();
    }

    void CheckPlaces(int widen)
    {
        const int width = static_cast<int>(std::lround(305 * scale_)) + widen;
        // Let the program lay out after a resize.
        for (int i = 0; i < 50 && x.ClientGeometry(window).width != width; ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(200ms);
        const std::vector<Geometry> children = ChildWindows(xvfb.Display(), window);
        for (const Expected& design : kControls) {
            const Expected e = Scaled(design, scale_);
            const bool found = std::any_of(children.begin(), children.end(),
                                           [&](const Geometry& g) { return Matches(g, e, widen); });
            EXPECT_TRUE(found) << e.name << " not in place at scale " << scale_
                               << " after widening by " << widen;
        }
    }

    double scale_ = 1.0;

    testsupport::Xvfb xvfb;
    testsupport::X11Client x{xvfb.Display()};
    std::unique_ptr<testsupport::Process> program;
    unsigned long window = 0;
};

TEST_F(RealWindow, HasItsDesignedClientAreaAndLimits)
{
    const Geometry g = x.ClientGeometry(window);
    EXPECT_EQ(g.width, 305);
    EXPECT_EQ(g.height, 218);
    const testsupport::SizeHints hints = x.NormalHints(window);
    EXPECT_EQ(hints.minWidth, 305);
    EXPECT_EQ(hints.minHeight, 218);
    EXPECT_EQ(hints.maxHeight, 218);
    EXPECT_GE(hints.maxWidth, 16000) << "the width must have no practical upper limit";
}

TEST_F(RealWindow, BackgroundIsTheWarmColourAndTheBannerIsDrawn)
{
    std::this_thread::sleep_for(300ms);
    for (auto [px, py] : {std::pair{4, 4}, {300, 100}, {150, 214}, {100, 145}, {5, 200}})
        EXPECT_EQ(x.Pixel(window, px, py), kBackground) << "at " << px << "," << py;
    int bannerPixels = 0;
    for (int px = 17; px < 287; px += 10)
        bannerPixels += x.Pixel(window, px, 8 + 42) != kBackground;
    EXPECT_GE(bannerPixels, 20) << "the banner should cover its box";
    EXPECT_EQ(x.Pixel(window, 16, 50), kBackground) << "left of the banner's box";
    EXPECT_EQ(x.Pixel(window, 288, 50), kBackground) << "right of the banner's box";
}

TEST_F(RealWindow, ControlsSitInTheirPlacesAndFollowTheirAnchors)
{
    CheckPlaces(0);
    // The picture a reader of the README sees.
    x.Screenshot(window, TESSAMOR_SCREENSHOT);
    x.Resize(window, 505, 218);
    CheckPlaces(200);
}

TEST_F(RealWindow, LayoutHoldsOnScreensAtOneAndAHalfAndTwiceTheResolution)
{
    for (double scale : {1.5, 2.0}) {
        Launch(scale);
        const Geometry g = x.ClientGeometry(window);
        EXPECT_EQ(g.width, std::lround(305 * scale));
        EXPECT_EQ(g.height, std::lround(218 * scale));
        CheckPlaces(0);
    }
}

TEST_F(RealWindow, ClosingEndsTheProgramCleanly)
{
    x.RequestClose(window);
    const auto status = program->Wait(5s);
    ASSERT_TRUE(status) << "the program did not exit after its window was closed";
    EXPECT_EQ(*status, 0);
}

} // namespace
