// The real window on the Qt backend, with stand-ins for the sound: what a
// screen reader gets from it, and how it looks under a dark desktop theme.
#include "platform/Platform.h"
#include "platform/fake/FakeAudio.h"
#include "platform/qt/QtTrackBar.h"
#include "platform/qt/QtWindow.h"
#include "tone/TonePlayer.h"
#include "ui/Form1Design.h"
#include "ui/TForm1.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using platform::qt::QtWindow;

// Readable failures: gtest finds these through the types' own namespace.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
void PrintTo(const QColor& colour, std::ostream* out)
{
    *out << colour.name().toStdString();
}

namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The program's window, shown, with its readouts written by FormShow.
class Form {
public:
    Form()
    {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QWidget* Widget(const char* name) const
    {
        return window.findChild<QWidget*>(QString::fromLatin1(name));
    }

    QAccessibleInterface* Accessible(const char* name) const
    {
        return QAccessible::queryAccessibleInterface(Widget(name));
    }

    QtWindow window{ui::Form1Design()};
    fake::SoundPlayer player;
    fake::WaveOutLevel level;
    TForm1 form{window, player, level};
};

// --- Accessibility ------------------------------------------------------------

TEST(FormAccessibility, TopLevelIsAWindowNamedByItsCaption)
{
    Form f;
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&f.window);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->role(), QAccessible::Window);
    EXPECT_EQ(top->text(QAccessible::Name), QString::fromUtf8("ORMIK - Tessamor - 2007/2008"));
}

struct BarCase {
    const char* bar;
    const char* name;     // what the bar is called
    const char* caption;  // the label naming it
    const char* readout;  // the label showing its value
};

const BarCase kBars[] = {
    {"FreqTrackBar", "Frequenz", "Label3", "FreqLabel"},
    {"VolTrackbar", "Lautstärke", "Label4", "VolLabel"},
};

TEST(FormAccessibility, BarsAreNamedAndRelatedToTheirLabels)
{
    Form f;
    for (const BarCase& c : kBars) {
        SCOPED_TRACE(c.bar);
        QAccessibleInterface* bar = f.Accessible(c.bar);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->role(), QAccessible::Slider);
        EXPECT_EQ(bar->text(QAccessible::Name), QString::fromUtf8(c.name));

        const auto labels = bar->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0].first->object(), f.Widget(c.caption));
        const auto controlled = bar->relations(QAccessible::Controlled);
        ASSERT_EQ(controlled.size(), 1);
        EXPECT_EQ(controlled[0].first->object(), f.Widget(c.readout));
    }
}

// The number a readout shows, as a screen reader should speak it.
double ShownNumber(const QString& shown, const QString& separator)
{
    QString number = shown.trimmed();
    number.remove(QStringLiteral(" Hz"));
    number.replace(separator, QStringLiteral("."));
    bool ok = false;
    const double value = number.toDouble(&ok);
    EXPECT_TRUE(ok) << shown.toStdString();
    return value;
}

TEST(FormAccessibility, ReadoutsAndBarValuesReadAsTheWindowShowsThem)
{
    Form f;
    const QString separator = Q(f.window.DecimalSeparator());
    // As FormShow left them, not as designed ("37 hz", "100 %"), and
    // without the padding.
    EXPECT_EQ(f.Accessible("FreqLabel")->text(QAccessible::Name), QStringLiteral("46 Hz"));
    EXPECT_EQ(f.Accessible("FreqTrackBar")->text(QAccessible::Value), QStringLiteral("46 Hz"));
    EXPECT_EQ(f.Accessible("FreqTrackBar")->valueInterface()->currentValue().toDouble(), 46.0);
    EXPECT_EQ(f.Accessible("VolLabel")->text(QAccessible::Name), "93" + separator + "98");
    EXPECT_EQ(f.Accessible("VolTrackbar")->text(QAccessible::Value), "93" + separator + "98");
    EXPECT_EQ(f.Accessible("VolTrackbar")->valueInterface()->currentValue().toDouble(), 93.98);

    // They follow every move, the bottom of the level bar included, which
    // its handler moves off again.
    f.Widget("FreqTrackBar")->setFocus();
    QTest::keyClick(f.Widget("FreqTrackBar"), Qt::Key_End);
    QTest::keyClick(f.Widget("VolTrackbar"), Qt::Key_Home);
    for (const BarCase& c : kBars) {
        SCOPED_TRACE(c.bar);
        const QString shown = static_cast<QLabel*>(f.Widget(c.readout))->text();
        EXPECT_EQ(f.Accessible(c.readout)->text(QAccessible::Name), shown.trimmed());
        EXPECT_EQ(f.Accessible(c.bar)->text(QAccessible::Value), shown.trimmed());
        EXPECT_EQ(f.Accessible(c.bar)->valueInterface()->currentValue().toDouble(),
                  ShownNumber(shown, separator));
        // The value carries the readout; a description copying it would
        // go stale in readers' caches or be spoken twice.
        EXPECT_EQ(f.Accessible(c.bar)->text(QAccessible::Description), QString());
    }
    EXPECT_EQ(f.Accessible("FreqTrackBar")->valueInterface()->currentValue().toDouble(), 24264.0);
    EXPECT_EQ(f.Accessible("VolTrackbar")->valueInterface()->currentValue().toDouble(), 3.67);
}

TEST(FormAccessibility, BarRangesAreInTheReadoutsUnits)
{
    struct RangeCase {
        const char* bar;
        double minimum, maximum, step;
    };
    // The level's lowest is what position 1 reads: 0 is never shown.
    const RangeCase cases[] = {{"FreqTrackBar", 46, 24264, 1}, {"VolTrackbar", 3.67, 100, 0.01}};
    Form f;
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.bar);
        QAccessibleValueInterface* value = f.Accessible(c.bar)->valueInterface();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->minimumValue().toDouble(), c.minimum);
        EXPECT_EQ(value->maximumValue().toDouble(), c.maximum);
        EXPECT_EQ(value->minimumStepSize().toDouble(), c.step);
    }
}

TEST(FormAccessibility, AssistiveToolMovesTheBarLikeTheUser)
{
    struct MoveCase {
        const char* bar;
        double asked;
        double reads;  // the readout's number afterwards
    };
    const MoveCase cases[] = {
        {"FreqTrackBar", 24264, 24264},  // the top
        {"FreqTrackBar", 201, 201},      // a value some positions read
        {"FreqTrackBar", 200.6, 201},    // nearer to 201 than to 200
        {"FreqTrackBar", 1e6, 24264},    // beyond the range
        {"FreqTrackBar", 0, 46},
        {"VolTrackbar", 100, 100},
        {"VolTrackbar", 93.98, 93.98},
        {"VolTrackbar", 50, 49.99},      // 207 reads 49.99, 208 reads 50.03
        {"VolTrackbar", 0, 3.67},        // the handler moves it off 0
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(std::string(c.bar) + " set to " + std::to_string(c.asked));
        Form f;
        const QString separator = Q(f.window.DecimalSeparator());
        QAccessibleValueInterface* value = f.Accessible(c.bar)->valueInterface();
        ASSERT_NE(value, nullptr);
        value->setCurrentValue(c.asked);
        // The window's handler ran: the readout follows, and the value is
        // what it shows.
        const char* readout = std::string(c.bar) == "FreqTrackBar" ? "FreqLabel" : "VolLabel";
        const QString shown = static_cast<QLabel*>(f.Widget(readout))->text();
        EXPECT_EQ(ShownNumber(shown, separator), c.reads);
        EXPECT_EQ(value->currentValue().toDouble(), c.reads);
    }
    // Of the positions reading 201 Hz the lowest is taken, the first a
    // user reaches coming from below.
    Form f;
    f.Accessible("FreqTrackBar")->valueInterface()->setCurrentValue(201);
    const int position = f.form.FreqTrackBar->Position();
    EXPECT_EQ(tone::FrequencyForPosition(position), 201);
    EXPECT_LT(tone::FrequencyForPosition(position - 1), 201);
}

TEST(FormAccessibility, TheBannerIsLeftOutAndTheRestIsInOrder)
{
    Form f;
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&f.window);
    ASSERT_NE(top, nullptr);
    std::vector<QObject*> seen;
    for (int i = 0; i < top->childCount(); ++i) {
        QAccessibleInterface* child = top->child(i);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(top->indexOfChild(child), i);
        EXPECT_EQ(child->parent(), top);
        seen.push_back(child->object());
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), f.Widget("Image1")), 0);
    // Everything else the window holds is there: four labels, two bars,
    // two buttons.
    EXPECT_EQ(seen.size(), 8u);
    for (const char* name : {"Label3", "FreqLabel", "Label4", "VolLabel", "FreqTrackBar",
                             "VolTrackbar", "Button1", "Button2"})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), f.Widget(name)), 1) << name;
    EXPECT_EQ(top->indexOfChild(f.Accessible("Image1")), -1);
}

TEST(FormAccessibility, TabVisitsBarsThenButtonsInTheWindowsOrder)
{
    Form f;
    f.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    f.Widget("FreqTrackBar")->setFocus();
    std::vector<QString> visited;
    for (int i = 0; i < 5; ++i) {
        visited.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                      : QString());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited, (std::vector<QString>{"FreqTrackBar", "VolTrackbar", "Button1", "Button2",
                                             "FreqTrackBar"}));
}

// --- Themes -------------------------------------------------------------------

// WCAG's relative luminance and contrast ratio.
double Luminance(QColor c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double Contrast(QColor a, QColor b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text is antialiased: its darkest pixel comes close to the colour, not onto it.
bool Near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 32 && std::abs(a.green() - b.green()) <= 32
           && std::abs(a.blue() - b.blue()) <= 32;
}

struct Ink {
    QColor background;  // the commonest colour in the area
    QColor text;        // the one standing out most from it
};

Ink ReadInk(const QImage& image, QRect area)
{
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    const auto commonest = std::max_element(counts.begin(), counts.end(),
                                            [](auto& a, auto& b) { return a.second < b.second; });
    Ink ink{QColor(commonest->first), QColor(commonest->first)};
    for (const auto& [rgb, count] : counts)
        if (Contrast(QColor(rgb), ink.background) > Contrast(ink.text, ink.background))
            ink.text = QColor(rgb);
    return ink;
}

// Where a control draws its text: its rectangle, less the rows a bar above
// it covers (the design lets the readouts touch the bars).
QRect TextArea(const QWidget* control)
{
    QRect area = control->geometry();
    if (qobject_cast<const QPushButton*>(control))
        return area.adjusted(3, 3, -3, -3);  // the face, not the bevel
    for (const QSlider* bar : control->parentWidget()->findChildren<QSlider*>())
        if (bar->geometry().intersects(area))
            area.setTop(bar->geometry().bottom() + 1);
    return area;
}

bool Shows(const QImage& image, QRect area, QColor colour)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (Near(image.pixelColor(x, y), colour))
                return true;
    return false;
}

QPalette DarkPalette()
{
    // What a dark desktop theme hands Qt: light texts on dark surfaces.
    QPalette dark(QColor(53, 53, 53));
    dark.setColor(QPalette::Window, QColor(36, 36, 36));
    dark.setColor(QPalette::WindowText, QColor(238, 238, 236));
    dark.setColor(QPalette::ButtonText, QColor(238, 238, 236));
    return dark;
}

QPalette HighContrastPalette()
{
    QPalette high(Qt::black);
    high.setColor(QPalette::WindowText, Qt::white);
    high.setColor(QPalette::ButtonText, Qt::yellow);
    high.setColor(QPalette::Highlight, Qt::cyan);
    return high;
}

struct ThemeCase {
    const char* name;
    QPalette (*palette)();      // null: the style's own, as the desktop gives it
    bool switchedWhileRunning;  // the desktop changed theme after the start
    const char* style;          // Qt's widget style, or null for the default
    const char* kdeColours;     // the KDE colour scheme in kdeglobals, or null
    bool desktopControls;       // the buttons and bars keep the desktop's style
};

// Names the case in the test's listing (ctest's names) instead of its bytes.
void PrintTo(const ThemeCase& c, std::ostream* out)
{
    *out << c.name;
}

class FormTheme : public ::testing::TestWithParam<ThemeCase> {
protected:
    void SetUp() override
    {
        savedStyle_ = QApplication::style()->name();
        saved_ = QApplication::palette();
        const char* style = GetParam().style;
        // A style of the system's (scripts/setup.sh --test installs them).
        if (style && !QStyleFactory::keys().contains(QString::fromLatin1(style), Qt::CaseInsensitive))
            GTEST_SKIP() << "the " << style << " style is not installed";
        if (const char* scheme = GetParam().kdeColours) {
            ChooseKdeColours(scheme);
            if (IsSkipped() || HasFatalFailure())
                return;
        }
        if (style)
            QApplication::setStyle(QString::fromLatin1(style));
    }
    void TearDown() override
    {
        QApplication::setStyle(savedStyle_);
        QApplication::setPalette(saved_);
        if (config_) {
            if (savedConfigHome_)
                qputenv("XDG_CONFIG_HOME", *savedConfigHome_);
            else
                qunsetenv("XDG_CONFIG_HOME");
        }
    }

private:
    // What choosing a colour scheme in KDE's settings does: its colours are
    // copied into the user's kdeglobals, where a KDE style reads them as it
    // starts (the KDE platform theme hands the same colours to the
    // application). Before the style is made: it reads them once.
    void ChooseKdeColours(const char* scheme)
    {
        const QString file = QStandardPaths::locate(
            QStandardPaths::GenericDataLocation,
            QStringLiteral("color-schemes/%1.colors").arg(QString::fromLatin1(scheme)));
        if (file.isEmpty())
            GTEST_SKIP() << "the " << scheme << " colour scheme is not installed";
        config_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(config_->isValid());
        ASSERT_TRUE(QFile::copy(file, config_->filePath(QStringLiteral("kdeglobals"))));
        if (qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
            savedConfigHome_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_->path()));
    }

    QString savedStyle_;
    QPalette saved_;
    std::unique_ptr<QTemporaryDir> config_;
    std::optional<QByteArray> savedConfigHome_;
};

TEST_P(FormTheme, TextsKeepTheDesignedColoursAndStayReadable)
{
    const ThemeCase& c = GetParam();
    // The style's own colours are what a desktop's theme hands the
    // application with it; set here, whatever an earlier case left.
    if (!c.palette)
        QApplication::setPalette(QApplication::style()->standardPalette());
    else if (!c.switchedWhileRunning)
        QApplication::setPalette(c.palette());
    Form f;
    if (c.palette && c.switchedWhileRunning)
        QApplication::setPalette(c.palette());
    QApplication::processEvents();
    // Each case is a dark desktop; a style or scheme that failed to load
    // would leave a light one, which tests nothing.
    ASSERT_LT(QApplication::palette().color(QPalette::Window).lightness(), 128)
        << "the desktop's window colour is "
        << QApplication::palette().color(QPalette::Window).name().toStdString();

    const QImage image = f.window.grab().toImage();
    EXPECT_EQ(image.pixelColor(4, 4), QColor(255, 222, 143)) << "the window's own background";
    for (const char* name : {"Label3", "FreqLabel", "Label4", "VolLabel", "Button1", "Button2"}) {
        SCOPED_TRACE(name);
        const Ink ink = ReadInk(image, TextArea(f.Widget(name)));
        EXPECT_GE(Contrast(ink.text, ink.background), 7.0)
            << "text " << ink.text.name().toStdString() << " on "
            << ink.background.name().toStdString();
        EXPECT_TRUE(Near(ink.text, Qt::black)) << ink.text.name().toStdString();
    }
    // A dark style's own thumb would be a dark blot on the warm background.
    for (const char* name : {"FreqTrackBar", "VolTrackbar"}) {
        SCOPED_TRACE(name);
        const auto* bar = dynamic_cast<const platform::qt::QtTrackBar*>(f.Widget(name));
        ASSERT_NE(bar, nullptr);
        // Inside the outline, which may be the focus colour.
        const QRect thumb = bar->ThumbRect().adjusted(3, 3, -3, -3).translated(bar->pos());
        ASSERT_TRUE(thumb.isValid());
        const QColor face = ReadInk(image, thumb).background;
        EXPECT_GE(Luminance(face), 0.5) << "the thumb's face is " << face.name().toStdString();
    }
    // Only a style that would paint the faces dark is replaced.
    for (const char* name : {"FreqTrackBar", "VolTrackbar", "Button1", "Button2"})
        EXPECT_EQ(f.Widget(name)->style() == QApplication::style(), c.desktopControls)
            << name << " is drawn by " << f.Widget(name)->style()->name().toStdString()
            << " under " << QApplication::style()->name().toStdString();

    // The one colour the window itself changes still shows.
    f.form.StopBtnClick(nullptr);
    QApplication::processEvents();
    const QImage stopped = f.window.grab().toImage();
    EXPECT_TRUE(Shows(stopped, TextArea(f.Widget("FreqLabel")), QColor(255, 255, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Palettes, FormTheme,
    ::testing::Values(ThemeCase{"Dark", &DarkPalette, false, nullptr, nullptr, true},
                      ThemeCase{"HighContrast", &HighContrastPalette, false, nullptr, nullptr, true},
                      ThemeCase{"DarkSwitchedWhileRunning", &DarkPalette, true, nullptr, nullptr, true},
                      ThemeCase{"DarkWindowsStyle", &DarkPalette, false, "Windows", nullptr, true},
                      // Debian's adwaita-qt6, as QT_STYLE_OVERRIDE=Adwaita-Dark picks it.
                      ThemeCase{"AdwaitaDarkStyle", nullptr, false, "Adwaita-Dark", nullptr, false},
                      ThemeCase{"AdwaitaLightStyleDarkPalette", &DarkPalette, false, "Adwaita", nullptr,
                                true},
                      // KDE's Breeze for Qt 6 (Debian 13's kde-style-breeze) under its Breeze
                      // Dark colours, which paints the window's light faces all the same.
                      ThemeCase{"BreezeStyleBreezeDarkColours", nullptr, false, "Breeze", "BreezeDark",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
