/*
 * Takes the real main window through opening and closing, and checks when the tone starts and
 * stops. Start opens the window in the given mode, Pump delivers what is queued, and the tests
 * then look at the actual windows and at the fake player. The application has a window of its own
 * beside the form, the one with the task bar button, and minimising, restoring and closing through
 * it must reach the form. Tests of the message loop post their close request and let MessageLoop
 * handle it.
 */
#include "Win32TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace win32test;
using platform::TCloseAction;
using platform::win32::StartMode;

struct StartupCase {
    const char* name;
    DWORD flags;
    WORD show;
    StartMode mode;
};

class Startup : public testing::TestWithParam<StartupCase> {};

TEST_P(Startup, PicksHowTheWindowOpens)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = GetParam().flags;
    startup.wShowWindow = GetParam().show;
    EXPECT_EQ(platform::win32::StartModeFor(startup), GetParam().mode);
}

// The show command counts only when STARTF_USESHOWWINDOW is set: the first case carries
// SW_SHOWMINNOACTIVE without the flag and still opens normally.
INSTANTIATE_TEST_SUITE_P(
    Commands, Startup,
    testing::Values(StartupCase{"NotGiven", 0, SW_SHOWMINNOACTIVE, StartMode::Normal},
                    StartupCase{"Normal", STARTF_USESHOWWINDOW, SW_SHOWNORMAL, StartMode::Normal},
                    StartupCase{"Default", STARTF_USESHOWWINDOW, SW_SHOWDEFAULT, StartMode::Normal},
                    StartupCase{"MinimisedInactive", STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE, StartMode::Minimized},
                    StartupCase{"Minimised", STARTF_USESHOWWINDOW, SW_SHOWMINIMIZED, StartMode::Minimized},
                    StartupCase{"Maximised", STARTF_USESHOWWINDOW, SW_SHOWMAXIMIZED, StartMode::Maximized}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test gets a fresh application, window and form, and calls Start itself, so it can replace a
// handler beforehand.
struct Started : testing::Test, LiveForm {};

TEST_F(Started, NormalShowsTheWindowAndStartsTheToneBeforeItPaints)
{
    // Starts as true, so the test also fails if the handler never runs.
    bool visibleAtShow = true;
    // The form's own handler is kept and called from the wrapper; replacing it outright would lose
    // what the form does when it is first shown.
    auto formShow = window->OnShow;
    window->OnShow = [&](platform::TObject* sender) {
        visibleAtShow = IsWindowVisible(Form()) != FALSE;
        formShow(sender);
    };
    app.Start(StartMode::Normal);
    Pump();
    EXPECT_FALSE(visibleAtShow);
    EXPECT_TRUE(IsWindowVisible(Form()));
    EXPECT_FALSE(IsZoomed(Form()));
    EXPECT_FALSE(IsIconic(app.Handle()));
    ASSERT_EQ(player.started.size(), 1u);
    EXPECT_TRUE(player.playing);

    // Showing again is no first showing.
    ShowWindow(Form(), SW_HIDE);
    ShowWindow(Form(), SW_SHOW);
    Pump();
    EXPECT_EQ(player.started.size(), 1u);
}

TEST_F(Started, MaximisedOpensMaximisedAtTheFixedHeight)
{
    app.Start(StartMode::Maximized);
    Pump();
    EXPECT_TRUE(IsZoomed(Form()));
    const RECT r = WindowRect(Form());
    // A maximised window normally takes the height of the work area; this one grows in width only.
    EXPECT_EQ(r.bottom - r.top, 245);
    EXPECT_EQ(player.started.size(), 1u);
}

TEST_F(Started, MinimisedWaitsForTheRestoreBeforeShowingAndPlaying)
{
    app.Start(StartMode::Minimized);
    Pump();
    EXPECT_TRUE(IsIconic(app.Handle()));
    EXPECT_FALSE(IsWindowVisible(Form()));
    EXPECT_TRUE(player.started.empty());

    // The restore goes to the application's window, not to the form, and has to bring about the
    // form's first showing.
    ShowWindow(app.Handle(), SW_RESTORE);
    Pump();
    EXPECT_FALSE(IsIconic(app.Handle()));
    EXPECT_TRUE(IsWindowVisible(Form()));
    EXPECT_EQ(player.started.size(), 1u);
    EXPECT_TRUE(player.playing);
}

struct CloseCase {
    const char* name;
    bool replaceHandler;       // false: the form's own FormClose
    TCloseAction action;       // what a replacing handler answers
    bool destroyed;
};

class Closing : public Started, public testing::WithParamInterface<CloseCase> {};

TEST_P(Closing, FollowsTheHandlersAnswer)
{
    const CloseCase& c = GetParam();
    app.Start(StartMode::Normal);
    Pump();
    std::vector<TCloseAction> offered;
    bool shownDuringHandler = true;
    if (c.replaceHandler)
        window->OnClose = [&](platform::TObject*, TCloseAction& action) {
            // Recorded before the answer overwrites it, because the action arrives holding the
            // default, caHide.
            offered.push_back(action);
            // The window is off the screen before the sound is stopped.
            shownDuringHandler = IsWindowVisible(Form()) != FALSE;
            action = c.action;
        };
    // Sent, not posted, so the handler has run and answered before the call returns; Pump delivers
    // whatever that left in the queue.
    SendMessageW(Form(), WM_CLOSE, 0, 0);
    Pump();
    // For the main window caHide destroys just as caFree does. With caNone the window is hidden
    // while the handler runs and must be visible again afterwards.
    EXPECT_EQ(IsWindow(Form()) == FALSE, c.destroyed);
    if (c.replaceHandler) {
        EXPECT_FALSE(shownDuringHandler);
    }
    if (!c.destroyed) {
        EXPECT_TRUE(IsWindowVisible(Form())) << "a close answered with no must leave the window as it was";
    }
    // Exactly one entry is expected, so the handler must be asked once per close.
    if (c.replaceHandler)
        EXPECT_EQ(offered, std::vector<TCloseAction>{TCloseAction::caHide});
    else
        EXPECT_FALSE(player.playing); // the form stopped the tone
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Closing,
    testing::Values(CloseCase{"FormsOwnHandler", false, TCloseAction::caHide, true},
                    CloseCase{"Hide", true, TCloseAction::caHide, true},
                    CloseCase{"Free", true, TCloseAction::caFree, true},
                    CloseCase{"None", true, TCloseAction::caNone, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Started, CloseAnsweredWithMinimiseMinimisesTheApplication)
{
    app.Start(StartMode::Normal);
    Pump();
    window->OnClose = [](platform::TObject*, TCloseAction& action) { action = TCloseAction::caMinimize; };
    SendMessageW(Form(), WM_CLOSE, 0, 0);
    Pump();
    EXPECT_TRUE(IsWindow(Form()));
    EXPECT_TRUE(IsIconic(app.Handle()));
    // Hidden while the handler ran, it comes back with the task bar button.
    ShowWindow(app.Handle(), SW_RESTORE);
    Pump();
    EXPECT_TRUE(IsWindowVisible(Form()));
}

TEST_F(Started, TheLoopEndsWhenTheMainWindowCloses)
{
    app.Start(StartMode::Normal);
    // Posted, so that the close is still waiting when MessageLoop starts and the loop itself has
    // to deal with it and then end with 0.
    PostMessageW(Form(), WM_CLOSE, 0, 0);
    EXPECT_EQ(app.MessageLoop(), 0);
    EXPECT_FALSE(IsWindow(Form()));
    EXPECT_EQ(level.word, 0xFFFFFFFFu); // full level left behind
    EXPECT_FALSE(player.playing);
}

TEST_F(Started, ClosingTheTaskBarButtonClosesTheMainWindow)
{
    app.Start(StartMode::Normal);
    // Goes to the application's window, which has to pass the close on to the form.
    PostMessageW(app.Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(app.MessageLoop(), 0);
    EXPECT_FALSE(IsWindow(Form()));
}

TEST_F(Started, AHandlersExceptionEndsTheLoopAndIsRethrown)
{
    window->OnShow = [](platform::TObject*) { throw std::runtime_error("no sound"); };
    // Stands outside EXPECT_THROW, so the exception must not escape from Start. It has to be held
    // until MessageLoop runs, which throws it to the caller.
    app.Start(StartMode::Normal);
    EXPECT_THROW(app.MessageLoop(), std::runtime_error);
}

} // namespace
