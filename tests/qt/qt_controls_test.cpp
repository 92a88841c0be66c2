/*
 * Drives the Qt versions of the platform controls, window and application as live widgets, mostly
 * with synthetic key and mouse events. A typical test builds a FormSpec with TestForm, adds
 * controls from ControlSpecs, acts through the platform interface, then casts to the Qt type to
 * compare what is visible with what the interface reports. Handlers log into vectors and counters,
 * so the number and order of events are checked as well as the final state. Geometry is compared
 * in raw design pixels, which works because TestForm arranges a layout scale of 1.0.
 */
#include "platform/FormSpec.h"
#include "platform/Platform.h"
#include "platform/qt/QtTrackBar.h"
#include "platform/qt/QtWindow.h"
#include "tests/qt/qt_test_application.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLocale>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using platform::akLeft;
using platform::akRight;
using platform::akTop;
using platform::Alignment;
using platform::ControlSpec;
using platform::FormSpec;
using platform::Rect;
using platform::TCloseAction;
using platform::TObject;
using platform::qt::QtTrackBar;
using platform::qt::QtWindow;
using Kind = ControlSpec::Kind;

namespace {

constexpr int kClientWidth = 305;
constexpr int kClientHeight = 218;

// The design text height is measured here, so every test lays out pixel for
// pixel whatever the fonts of the machine.
FormSpec TestForm(std::string_view family = "DejaVu Sans", std::string_view fallback = "DejaVu Sans")
{
    FormSpec form;
    form.name = "TestForm";
    form.caption = "Tone - test 1/2";
    form.clientWidth = kClientWidth;
    form.clientHeight = kClientHeight;
    form.color = {255, 222, 143};
    form.font = {family, fallback, 11};
    // The sans face is measured even when the caller passes another family. Setting the size in
    // pixels rather than points keeps the height independent of the screen resolution.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    form.designTextHeight = QFontMetrics(font).height();
    return form;
}

// Bounds are left, top, width and height in design pixels. The default anchors tie a control to
// the left and top edges, so widening the form leaves it where it is.
ControlSpec Control(Kind kind, std::string_view name, Rect bounds, unsigned anchors = akLeft | akTop)
{
    ControlSpec def;
    def.kind = kind;
    def.name = name;
    def.bounds = bounds;
    def.anchors = anchors;
    return def;
}

// Position 5 leaves room to move both ways, and the line size of 1 and page size of 3 give
// different results: a line step reaches 6 or 4, a page step 8 or 2. The right edge is 16 + 281 =
// 297, inside the 305 pixel client width.
ControlSpec BarSpec()
{
    ControlSpec def = Control(Kind::TrackBar, "Bar", {16, 112, 281, 25}, akLeft | akTop | akRight);
    def.min = 0;
    def.max = 10;
    def.position = 5;
    def.lineSize = 1;
    def.pageSize = 3;
    def.tabOrder = 0;
    return def;
}

// The reference form of dynamic_cast throws std::bad_cast on a wrong type, so a mismatch fails the
// test instead of yielding a bad reference.
QtTrackBar& AsQt(platform::TrackBar& bar)
{
    return dynamic_cast<QtTrackBar&>(bar);
}

// A cast across the concrete object, which is both a platform control and a QWidget. The check has
// to happen at run time.
QWidget& AsWidget(platform::Control& control)
{
    return dynamic_cast<QWidget&>(control);
}

// A window with one track bar whose every change event is recorded with the
// position the handler saw.
class TrackBarTest : public ::testing::Test {
protected:
    // The handler is attached after the bar exists, so nothing raised during creation can reach
    // seen_.
    void SetUp() override
    {
        bar_ = &window_.CreateTrackBar(BarSpec());
        bar_->OnChange = [this](TObject* sender) {
            EXPECT_EQ(sender, bar_);
            seen_.push_back(bar_->Position());
        };
    }

    // Needed before mouse tests, which read the widget's size and thumb position. The key tests
    // send events straight to the widget and do not call this.
    void Show()
    {
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    QtWindow window_{TestForm()};
    // Refers to the control that window_ created in SetUp; the fixture never deletes it.
    platform::TrackBar* bar_ = nullptr;
    std::vector<int> seen_;
};

} // namespace

// The scale is text height over design height, with two exceptions: a difference of one pixel
// counts as no difference, so 14 over 13 gives 1.0 while 15 over 13 gives about 1.154, and a
// design height of 0 gives 1.0 instead of a division by zero.
TEST(LayoutScaleTest, FollowsTextHeightExceptNearOne)
{
    struct Row {
        const char* name;
        int textHeight;
        int designTextHeight;
        double expected;
    };
    const Row rows[] = {
        {"design height", 13, 13, 1.0},
        {"one pixel taller", 14, 13, 1.0},
        {"one pixel shorter", 12, 13, 1.0},
        {"large screen font", 15, 13, 15.0 / 13.0},
        {"small screen font", 11, 13, 11.0 / 13.0},
        {"double density", 26, 13, 2.0},
        {"no design height", 20, 0, 1.0},
    };
    for (const Row& row : rows)
        EXPECT_DOUBLE_EQ(platform::qt::LayoutScale(row.textHeight, row.designTextHeight),
                         row.expected)
            << row.name;
}

TEST(LayoutScaleTest, ScalesEdgesSoNeighboursStayAdjacent)
{
    // Both rectangles share the design edge 24 + 17 = 41, which scales to 61.5. However that half
    // is rounded, it must come out the same for both, or a gap or overlap of one pixel appears.
    const QRect left = platform::qt::ScaleRect({24, 192, 17, 17}, 1.5);
    const QRect right = platform::qt::ScaleRect({41, 192, 17, 17}, 1.5);
    // The edge is computed as x plus width because QRect::right() is one less than that.
    EXPECT_EQ(left.x() + left.width(), right.x());
    EXPECT_EQ(platform::qt::ScaleRect({16, 112, 281, 25}, 1.0), QRect(16, 112, 281, 25));
}

TEST_F(TrackBarTest, SetPositionFromCodeClampsAndReportsOnlyChanges)
{
    struct Row {
        const char* name;
        int requested;
        std::vector<int> expectedEvents;
        int expectedPosition;
    };
    const Row rows[] = {
        {"unchanged", 5, {}, 5},
        {"inside the range", 7, {7}, 7},
        {"above the maximum", 99, {10}, 10},
        {"below the minimum", -5, {0}, 0},
    };
    for (const Row& row : rows) {
        // Load puts the bar back to 5 for the row, and clearing afterwards leaves only events
        // caused by SetPosition to be counted.
        bar_->Load(0, 10, 5, 1, 3);
        seen_.clear();
        bar_->SetPosition(row.requested);
        EXPECT_EQ(seen_, row.expectedEvents) << row.name;
        EXPECT_EQ(bar_->Position(), row.expectedPosition) << row.name;
        // The slider's own value is checked beside Position(), since the two could drift apart.
        EXPECT_EQ(AsQt(*bar_).value(), row.expectedPosition) << row.name << ": visible bar";
    }
    // Puts the bar at its maximum, so that 15 clamps to 10 and equals the current position. The
    // test for a change must therefore follow the clamping.
    bar_->SetPosition(10);
    seen_.clear();
    bar_->SetPosition(15);
    EXPECT_TRUE(seen_.empty()) << "clamped onto the current position";
}

// OnChange runs synchronously inside SetPosition. Moving from 5 to 3 logs "change 3", the handler
// then sets 8, which logs "change 8" before the first call returns. The outer call must not write
// its own 3 back afterwards.
TEST_F(TrackBarTest, NestedSetPositionCompletesBeforeTheOuterReturns)
{
    std::vector<std::string> trace;
    bar_->OnChange = [&](TObject*) {
        trace.push_back("change " + std::to_string(bar_->Position()));
        // The condition also ends the recursion: the nested call arrives with position 8 and does
        // nothing more.
        if (bar_->Position() == 3)
            bar_->SetPosition(8);
    };
    bar_->SetPosition(3);
    trace.push_back("returned");
    EXPECT_EQ(trace, (std::vector<std::string>{"change 3", "change 8", "returned"}));
    EXPECT_EQ(bar_->Position(), 8);
    EXPECT_EQ(AsQt(*bar_).value(), 8);
}

// Unlike SetPosition, a recognised key reports even when the position stays put: Left at 0 still
// yields a 0 on press and another on release. Down and Page Down raise the value, the reverse of a
// plain QSlider. Page Down from 9 would reach 12 and stops at 10.
TEST_F(TrackBarTest, KeysStepLikeAWindowsBarAndReportPressAndRelease)
{
    struct Row {
        const char* name;
        Qt::Key key;
        int start;
        int expected;
    };
    const Row rows[] = {
        {"right", Qt::Key_Right, 5, 6},
        {"down", Qt::Key_Down, 5, 6},
        {"left", Qt::Key_Left, 5, 4},
        {"up", Qt::Key_Up, 5, 4},
        {"page down", Qt::Key_PageDown, 5, 8},
        {"page up", Qt::Key_PageUp, 5, 2},
        {"page down near the end", Qt::Key_PageDown, 9, 10},
        {"home", Qt::Key_Home, 5, 0},
        {"end", Qt::Key_End, 5, 10},
        {"left at the minimum", Qt::Key_Left, 0, 0},
        {"end at the maximum", Qt::Key_End, 10, 10},
    };
    QtTrackBar& visible = AsQt(*bar_);
    for (const Row& row : rows) {
        bar_->Load(0, 10, row.start, 1, 3);
        seen_.clear();
        QTest::keyPress(&visible, row.key);
        EXPECT_EQ(seen_, std::vector<int>{row.expected}) << row.name << ": press";
        QTest::keyRelease(&visible, row.key);
        // The release repeats the final position without moving the bar, so the log holds the same
        // number twice.
        EXPECT_EQ(seen_, (std::vector<int>{row.expected, row.expected}))
            << row.name << ": release";
        EXPECT_EQ(visible.value(), row.expected) << row.name;
    }
}

TEST_F(TrackBarTest, OtherKeysReportNothing)
{
    // keyClick sends a press and a release, so this also shows that releasing an unrelated key is
    // silent.
    QTest::keyClick(&AsQt(*bar_), Qt::Key_A);
    QTest::keyClick(&AsQt(*bar_), Qt::Key_Space);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(TrackBarTest, HandlerMayOverrideAUserMove)
{
    // End moves the bar to 10, the handler sets 7, and the nested event at 7 fails the condition,
    // so it settles there. The later key release reports 7 and changes nothing.
    bar_->OnChange = [this](TObject*) {
        if (bar_->Position() > 7)
            bar_->SetPosition(7);
    };
    QTest::keyClick(&AsQt(*bar_), Qt::Key_End);
    EXPECT_EQ(bar_->Position(), 7);
    EXPECT_EQ(AsQt(*bar_).value(), 7);
    // Qt keeps sliderPosition apart from value, so both must follow the override or the thumb
    // would be drawn away from the reported position.
    EXPECT_EQ(AsQt(*bar_).sliderPosition(), 7);
}

TEST_F(TrackBarTest, DragReportsEachStepAndTheRelease)
{
    Show();
    QtTrackBar& visible = AsQt(*bar_);
    const QRect thumb = visible.ThumbRect();
    // The thumb's travel is the bar width less the thumb width, shared among the 10 steps from
    // minimum to maximum.
    const double pixelsPerStep = double(visible.width() - thumb.width()) / (bar_->Max() - bar_->Min());
    const QPoint grab = thumb.center();
    // Offsets are measured from the original grab point and rounded once, so rounding errors do
    // not add up over the drag.
    auto stepsRight = [&](int steps) {
        return grab + QPoint(qRound(steps * pixelsPerStep), 0);
    };

    QTest::mousePress(&visible, Qt::LeftButton, {}, grab);
    EXPECT_TRUE(seen_.empty()) << "taking the thumb is no scroll";
    QTest::mouseMove(&visible, stepsRight(1));
    QTest::mouseMove(&visible, stepsRight(2));
    QTest::mouseMove(&visible, stepsRight(3));
    QTest::mouseRelease(&visible, Qt::LeftButton, {}, stepsRight(3));

    // Three moves from 5 give 6, 7 and 8; letting go reports 8 a second time.
    EXPECT_EQ(seen_, (std::vector<int>{6, 7, 8, 8}));
    EXPECT_EQ(visible.value(), 8);
}

TEST_F(TrackBarTest, ClickOnTheChannelPagesAndReportsTheRelease)
{
    Show();
    QtTrackBar& visible = AsQt(*bar_);
    // A point three pixels inside the right end at mid height lies beyond the thumb at position 5,
    // so the press pages by 3 to 8 instead of grabbing the thumb.
    const QPoint channel(visible.width() - 3, visible.height() / 2);
    QTest::mousePress(&visible, Qt::LeftButton, {}, channel);
    QTest::mouseRelease(&visible, Qt::LeftButton, {}, channel);
    EXPECT_EQ(seen_, (std::vector<int>{8, 8}));
}

TEST(LabelTest, AutoSizesAndKeepsItsAlignedEdge)
{
    QtWindow window(TestForm());
    ControlSpec rightSpec = Control(Kind::Label, "Right", {254, 136, 31, 13}, akTop | akRight);
    rightSpec.alignment = Alignment::Right;
    rightSpec.text = "37 hz";
    ControlSpec leftSpec = Control(Kind::Label, "Left", {24, 96, 52, 13});
    leftSpec.text = "Frequenz";
    platform::Label& right = window.CreateLabel(rightSpec);
    platform::Label& left = window.CreateLabel(leftSpec);

    // The texts grow, shrink, include a non-ASCII letter and pass through empty. The right label
    // must keep its edge at 254 + 31 = 285, so its x moves with the text width, while the left
    // label keeps x at 24. Geometry is read directly after SetText, so resizing cannot wait for
    // the event loop.
    const char* const texts[] = {"1 hz", "10000 hz", "Lautstärke", "", "37 hz"};
    for (const char* text : texts) {
        right.SetText(text);
        left.SetText(text);
        const QRect r = AsWidget(right).geometry();
        const QRect l = AsWidget(left).geometry();
        EXPECT_EQ(right.Text(), text);
        EXPECT_EQ(r.x() + r.width(), 254 + 31) << '"' << text << "\" right edge";
        EXPECT_EQ(r.width(), AsWidget(right).sizeHint().width()) << '"' << text << '"';
        EXPECT_EQ(l.x(), 24) << '"' << text << "\" left edge";
        EXPECT_EQ(l.width(), AsWidget(left).sizeHint().width()) << '"' << text << '"';
    }
}

TEST(LabelTest, ColourAndFontComeFromTheWindowUnlessSet)
{
    QtWindow window(TestForm());
    platform::Label& label = window.CreateLabel(Control(Kind::Label, "L", {24, 96, 52, 13}));
    QWidget& widget = AsWidget(label);
    EXPECT_EQ(widget.font(), window.font());
    // Without its own background fill the label lets the form's colour show through; the palette
    // colour below is the one from TestForm.
    EXPECT_FALSE(widget.autoFillBackground());
    EXPECT_EQ(widget.palette().color(QPalette::Window), QColor(255, 222, 143));
    label.SetFontColor({255, 255, 0});
    EXPECT_EQ(label.FontColor(), (platform::Rgb{255, 255, 0}));
}

// Widening by 200 tests the anchor rules: anchored left and right, the width grows from 281 to
// 481; anchored right only, x moves from 250 to 450; anchored left only, nothing changes.
TEST(WindowTest, WideningStretchesAndMovesByAnchors)
{
    struct Row {
        const char* name;
        Kind kind;
        unsigned anchors;
        Alignment alignment;
        Rect bounds;
        QRect expected; // after 200 px more width
    };
    const Row rows[] = {
        {"bar anchored both sides", Kind::TrackBar, akLeft | akTop | akRight, Alignment::Left,
         {16, 112, 281, 25}, QRect(16, 112, 481, 25)},
        {"button anchored right", Kind::Button, akTop | akRight, Alignment::Left,
         {250, 192, 17, 17}, QRect(450, 192, 17, 17)},
        {"button anchored left", Kind::Button, akLeft | akTop, Alignment::Left,
         {24, 192, 17, 17}, QRect(24, 192, 17, 17)},
        {"picture anchored left", Kind::PictureBox, akLeft | akTop, Alignment::Left,
         {17, 8, 270, 85}, QRect(17, 8, 270, 85)},
    };
    QtWindow window(TestForm());
    std::vector<QWidget*> widgets;
    for (const Row& row : rows) {
        ControlSpec def = Control(row.kind, row.name, row.bounds, row.anchors);
        def.alignment = row.alignment;
        switch (row.kind) {
        case Kind::TrackBar: widgets.push_back(&AsWidget(window.CreateTrackBar(def))); break;
        case Kind::Button: widgets.push_back(&AsWidget(window.CreateButton(def))); break;
        case Kind::PictureBox: widgets.push_back(&AsWidget(window.CreatePictureBox(def))); break;
        case Kind::Label: widgets.push_back(&AsWidget(window.CreateLabel(def))); break;
        }
    }
    // Kept out of the table because its width follows the font, so only its right edge can be
    // predicted: 248 + 37 + 200 = 485.
    ControlSpec readout = Control(Kind::Label, "Readout", {248, 195, 37, 13}, akTop | akRight);
    readout.alignment = Alignment::Right;
    readout.text = "100 %";
    QWidget& label = AsWidget(window.CreateLabel(readout));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // ScaleRect at 1.0 serves here to turn a Rect into a comparable QRect.
    for (std::size_t i = 0; i < widgets.size(); ++i)
        EXPECT_EQ(widgets[i]->geometry(), platform::qt::ScaleRect(rows[i].bounds, 1.0)) << rows[i].name
                                                                           << ": as designed";

    window.resize(kClientWidth + 200, kClientHeight);
    // The window system may apply a resize of a visible window later, so the new width is awaited
    // before geometry is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == kClientWidth + 200; }));
    for (std::size_t i = 0; i < widgets.size(); ++i)
        EXPECT_EQ(widgets[i]->geometry(), rows[i].expected) << rows[i].name;
    EXPECT_EQ(label.geometry().x() + label.geometry().width(), 248 + 37 + 200)
        << "right-aligned label anchored right";
}

TEST(WindowTest, FrameSizeColourAndCaption)
{
    struct Row {
        const char* name;
        bool minimizeBox;
    };
    for (const Row row : {Row{"no minimise box", false}, Row{"minimise box", true}}) {
        FormSpec form = TestForm();
        form.minimizeBox = row.minimizeBox;
        QtWindow window(form);
        EXPECT_EQ(bool(window.windowFlags() & Qt::WindowMinimizeButtonHint), row.minimizeBox)
            << row.name;
        EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint) << row.name;
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Tone - test 1/2"));
        EXPECT_DOUBLE_EQ(window.Scale(), 1.0);
        EXPECT_EQ(window.size(), QSize(kClientWidth, kClientHeight));
        // Equal minimum and maximum heights lock the height, while the width may grow from the
        // design width up to QWIDGETSIZE_MAX, Qt's value for no limit.
        EXPECT_EQ(window.minimumHeight(), kClientHeight);
        EXPECT_EQ(window.maximumHeight(), kClientHeight);
        EXPECT_EQ(window.minimumWidth(), kClientWidth);
        EXPECT_EQ(window.maximumWidth(), QWIDGETSIZE_MAX);
        EXPECT_TRUE(window.autoFillBackground());
        EXPECT_EQ(window.palette().color(QPalette::Window), QColor(255, 222, 143));
    }
}

// Depends on both DejaVu families being installed. The 11 pixel size must hold for the fallback
// too.
TEST(WindowTest, FontFallsBackOnlyWhenTheFamilyIsMissing)
{
    struct Row {
        const char* name;
        const char* family;
        const char* expected;
    };
    const Row rows[] = {
        {"installed family", "DejaVu Serif", "DejaVu Serif"},
        {"missing family", "No Such Face 7f3a", "DejaVu Sans"},
    };
    for (const Row& row : rows) {
        QtWindow window(TestForm(row.family, "DejaVu Sans"));
        EXPECT_EQ(window.font().family(), QString::fromUtf8(row.expected)) << row.name;
        EXPECT_EQ(window.font().pixelSize(), 11) << row.name;
    }
}

// Controls are created in the reverse of their tab order and the label comes last, so neither
// stacking nor focus order can pass by simply following creation order.
TEST(WindowTest, WindowedControlsStayAboveLabelsAndFollowTabOrder)
{
    QtWindow window(TestForm());
    ControlSpec second = Control(Kind::Button, "Second", {24, 192, 17, 17});
    second.tabOrder = 2;
    ControlSpec first = BarSpec();
    first.tabOrder = 1;
    ControlSpec zeroth = Control(Kind::Button, "Zeroth", {48, 192, 17, 17});
    zeroth.tabOrder = 0;
    QWidget& b2 = AsWidget(window.CreateButton(second));
    QWidget& bar = AsWidget(window.CreateTrackBar(first));
    QWidget& b0 = AsWidget(window.CreateButton(zeroth));
    // The design bounds, 0 to 300 across and 100 to 140 down, enclose those of the bar.
    ControlSpec covering = Control(Kind::Label, "Covering", {0, 100, 300, 40});
    covering.text = "a label created last, over the bar";
    QWidget& label = AsWidget(window.CreateLabel(covering));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // childAt returns the topmost visible child at the point, hence the need to show the window
    // first.
    EXPECT_EQ(window.childAt(bar.geometry().center()), &bar);
    EXPECT_EQ(label.focusPolicy(), Qt::NoFocus);

    // The focus chain is a ring that also holds widgets Tab skips. The walk ends because the
    // starting widget is itself a tab stop.
    auto nextTabStop = [](QWidget* from) {
        QWidget* w = from->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus))
            w = w->nextInFocusChain();
        return w;
    };
    EXPECT_EQ(nextTabStop(&b0), &bar);
    EXPECT_EQ(nextTabStop(&bar), &b2);
}

TEST(WindowTest, OnShowIsRaisedOnceBeforeThePaint)
{
    QtWindow window(TestForm());
    int shows = 0;
    window.OnShow = [&](TObject* sender) {
        // The cast selects the platform side of the window, so the comparison is made between
        // platform pointers.
        EXPECT_EQ(sender, static_cast<platform::Window*>(&window));
        ++shows;
    };
    window.show();
    EXPECT_EQ(shows, 1) << "raised within show(), so before any paint event is handled";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Hiding and showing again must not raise the event a second time.
    EXPECT_EQ(shows, 1);
}

TEST(WindowTest, CloseAsksOnCloseWhichMayRefuse)
{
    struct Row {
        const char* name;
        bool setAction;
        TCloseAction action;
        bool staysOpen;
    };
    const Row rows[] = {
        {"handler leaves the default", false, TCloseAction::caHide, false},
        {"handler refuses", true, TCloseAction::caNone, true},
        {"handler frees", true, TCloseAction::caFree, false},
    };
    for (const Row& row : rows) {
        QtWindow window(TestForm());
        int asked = 0;
        // The action arrives by reference, already set to caHide; a handler that leaves it alone
        // lets the window close, and caNone keeps it open.
        window.OnClose = [&](TObject*, TCloseAction& action) {
            ++asked;
            EXPECT_EQ(action, TCloseAction::caHide) << row.name << ": default";
            if (row.setAction)
                action = row.action;
        };
        window.show();
        // close() returns true when the window accepted, so its negation tells whether it stayed
        // open. The window is a local still read on the next line, so caFree must not have
        // destroyed it by then.
        EXPECT_EQ(!window.close(), row.staysOpen) << row.name;
        EXPECT_EQ(window.isVisible(), row.staysOpen) << row.name;
        EXPECT_EQ(asked, 1) << row.name;
    }
}

TEST(ApplicationTest, RunEndsWhenTheMainWindowClosesAndKeepsTheCaption)
{
    platform::Window& window = TestApplication().CreateMainWindow(TestForm());
    TestApplication().SetTitle("Tessamor");
    auto* widget = dynamic_cast<QWidget*>(&window);
    ASSERT_NE(widget, nullptr);

    int shows = 0;
    int closes = 0;
    window.OnShow = [&](TObject*) { ++shows; };
    // The first request is refused and the second keeps the default action, so both the refusal
    // and the end of the loop are exercised in one run.
    window.OnClose = [&](TObject*, TCloseAction& action) {
        if (++closes == 1)
            action = TCloseAction::caNone;
    };
    // A zero timer fires only once events are processed, which puts both close calls inside Run.
    // Using the widget as context drops the callback if the widget is gone.
    QTimer::singleShot(0, widget, [widget] {
        widget->close();
        widget->close();
    });
    // Only a guard against a hang if the loop never ends.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });

    // The guard timer would make this 99, so 0 means the closing window ended the loop.
    EXPECT_EQ(TestApplication().Run(), 0);
    // The test never shows the window itself; Run does.
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(closes, 2);
    // The widget is still read after Run, so closing the main window must not delete it. SetTitle
    // changes the application's display name and leaves the window caption alone.
    EXPECT_EQ(widget->windowTitle(), QString::fromUtf8("Tone - test 1/2"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Tessamor"));
}

TEST(ApplicationTest, DecimalSeparatorIsTheSystemOne)
{
    QtWindow window(TestForm());
    // The expected text is read from the system locale because it differs between machines, for
    // example a point or a comma.
    EXPECT_EQ(window.DecimalSeparator(), QLocale::system().decimalPoint().toStdString());
}
