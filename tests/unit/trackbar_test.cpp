/*
 * Exercises the fake track bar's three ways to change position: a load, which is silent, a set
 * from code, which clamps and raises OnChange only when the stored value moves, and a user scroll,
 * which raises it each time. The fixture loads 0 to 100 at 50, then attaches a handler that
 * appends the position it reads to seen, so a test can compare the whole series of events.
 */
#include "platform/fake/FakeControls.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

platform::ControlSpec BarSpec()
{
    platform::ControlSpec def;
    def.kind = platform::ControlSpec::Kind::TrackBar;
    def.name = "bar";
    return def;
}

struct Bar : testing::Test {
    Bar() : bar(BarSpec(), nullptr)
    {
        bar.Load(0, 100, 50, 1, 2);
        bar.OnChange = [this](platform::TObject* sender) {
            EXPECT_EQ(sender, &bar);
            seen.push_back(bar.Position());
        };
    }
    fake::TrackBar bar;
    std::vector<int> seen;
};

TEST_F(Bar, LoadingRaisesNothing)
{
    fake::TrackBar fresh(BarSpec(), nullptr);
    int events = 0;
    fresh.OnChange = [&](platform::TObject*) { ++events; };
    fresh.Load(100, 10000, 100, 1, 2);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(fresh.Position(), 100);
    EXPECT_EQ(fresh.shownPosition, 100);
}

struct SetCase {
    const char* name;
    int requested;
    int stored;
    std::vector<int> events;
};

class BarSetPosition : public Bar, public testing::WithParamInterface<SetCase> {};

TEST_P(BarSetPosition, ClampsAndRaisesOnlyOnChange)
{
    const SetCase& c = GetParam();
    bar.SetPosition(c.requested);
    EXPECT_EQ(bar.Position(), c.stored);
    EXPECT_EQ(bar.shownPosition, c.stored);
    EXPECT_EQ(seen, c.events);
}

INSTANTIATE_TEST_SUITE_P(Cases, BarSetPosition,
                         testing::Values(SetCase{"Changed", 60, 60, {60}},
                                         SetCase{"Unchanged", 50, 50, {}},
                                         SetCase{"BelowMinimum", -5, 0, {0}},
                                         SetCase{"AboveMaximum", 1000, 100, {100}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bar, ClampedToTheCurrentPositionRaisesNothing)
{
    bar.SetPosition(100);
    // Drops the 100 recorded by the first set. The request for 101 clamps back to 100, so change
    // has to be judged after clamping, not on the raw request.
    seen.clear();
    bar.SetPosition(101);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Bar, NestedSetFromTheHandlerCompletesBeforeTheOuterReturns)
{
    std::vector<std::string> trace;
    bar.OnChange = [&](platform::TObject*) {
        trace.push_back("enter " + std::to_string(bar.Position()));
        // Only position 0 sets again, so the recursion stops after one level. The outer call then
        // also logs "leave 1", because it reads the live position and not the one it entered with.
        if (bar.Position() == 0)
            bar.SetPosition(1);
        trace.push_back("leave " + std::to_string(bar.Position()));
    };
    bar.SetPosition(0);
    trace.push_back("returned");
    EXPECT_EQ(trace, (std::vector<std::string>{"enter 0", "enter 1", "leave 1", "leave 1", "returned"}));
    EXPECT_EQ(bar.Position(), 1);
}

TEST_F(Bar, EveryUserNotificationRaisesEvenWithoutChange)
{
    bar.UserScroll(51);
    bar.UserScroll(51); // the notification that ends a drag
    bar.UserScroll(500); // the visible bar never reports past its range, but clamp anyway
    EXPECT_EQ(seen, (std::vector<int>{51, 51, 100}));
}

} // namespace
