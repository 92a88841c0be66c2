#include "platform/qt/QtWindow.h"

#include "platform/Layout.h"
#include "platform/qt/QtAccessible.h"
#include "platform/qt/QtButton.h"
#include "platform/qt/QtLabel.h"
#include "platform/qt/QtPictureBox.h"
#include "platform/qt/QtText.h"
#include "platform/qt/QtTrackBar.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace platform::qt {

namespace {

int Round(double value)
{
    return static_cast<int>(std::lround(value));
}

Qt::WindowFlags FrameFlags(const FormSpec& def)
{
    // Naming every hint keeps Qt from adding its defaults, which would bring
    // the minimise button back.
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                            | Qt::WindowCloseButtonHint;
    if (def.minimizeBox)
        flags |= Qt::WindowMinimizeButtonHint;
    if (def.maximizeBox)
        flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

QFont ChooseFont(const FontSpec& def)
{
    // Left to itself fontconfig would substitute any face for a missing one;
    // the design names its own stand-in instead.
    QString family = ToQString(def.family);
    if (!def.fallbackFamily.empty()
        && !QFontDatabase::families().contains(family, Qt::CaseInsensitive))
        family = ToQString(def.fallbackFamily);
    QFont font(family);
    font.setPixelSize(def.pixelHeight > 0 ? def.pixelHeight : 11);
    // The window's texts are Latin, which needs no shaping: without it they
    // are laid out from the font's own advances, as the classic system drew
    // them (no kerning), and the shaper's code and tables (half a megabyte
    // of resident memory) are never touched. Scripts that need shaping
    // still get it.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

// The window's background is fixed, so every colour drawn on it is fixed
// too: the light system colours the window was designed with, whatever the
// desktop's theme. A dark theme's light texts would vanish on the warm
// background otherwise. Every role of every group is set, so a theme
// switched while the program runs changes nothing either.
QPalette DesignPalette(Rgb background)
{
    // Qt derives a whole light palette (black texts, greyed disabled ones,
    // bevel shades) from the classic button face.
    const QPalette derived(QColor(240, 240, 240));
    QPalette palette;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        const auto g = static_cast<QPalette::ColorGroup>(group);
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto r = static_cast<QPalette::ColorRole>(role);
            if (r != QPalette::NoRole)
                palette.setColor(g, r, derived.color(g, r));
        }
        palette.setColor(g, QPalette::Window, ToQColor(background));
        palette.setColor(g, QPalette::Highlight, QColor(0, 120, 215));
        palette.setColor(g, QPalette::HighlightedText, Qt::white);
        palette.setColor(g, QPalette::ToolTipBase, QColor(255, 255, 225));
        palette.setColor(g, QPalette::ToolTipText, Qt::black);
        palette.setColor(g, QPalette::Link, QColor(0, 0, 255));
        palette.setColor(g, QPalette::LinkVisited, QColor(128, 0, 128));
        palette.setColor(g, QPalette::PlaceholderText, QColor(109, 109, 109));
    }
    return palette;
}

// Whether a style paints a button's face or a slider's handle dark with
// the window's light palette. adwaita-qt's dark designs (Adwaita-Dark, its
// inverse high contrast) paint their own fixed dark grey whatever the
// palette: black glyphs on dark grey, dark handles on the warm background.
// Breeze, Fusion and Windows paint from the palette, also under a dark
// desktop colour scheme, so what their own colours are says nothing (under
// KDE's Breeze Dark, Breeze's are dark and it paints the window's light
// faces all the same). Painting one of each and looking tells them apart.
bool PaintsDarkFaces(const QStyle& style, const QPalette& palette)
{
    const QStyle::State state = QStyle::State_Enabled | QStyle::State_Active;

    QStyleOptionButton button;
    button.rect = QRect(0, 0, 40, 24);
    button.palette = palette;
    button.state = state | QStyle::State_Raised;
    QImage face(button.rect.size(), QImage::Format_ARGB32_Premultiplied);
    face.fill(palette.color(QPalette::Window));
    {
        QPainter painter(&face);
        style.drawControl(QStyle::CE_PushButtonBevel, &button, &painter, nullptr);
    }

    QStyleOptionSlider slider;
    slider.rect = QRect(0, 0, 120, 24);
    slider.palette = palette;
    slider.state = state | QStyle::State_Horizontal;
    slider.orientation = Qt::Horizontal;
    slider.maximum = 100;
    slider.sliderPosition = slider.sliderValue = 50;
    slider.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    QImage bar(slider.rect.size(), QImage::Format_ARGB32_Premultiplied);
    bar.fill(palette.color(QPalette::Window));
    {
        QPainter painter(&bar);
        style.drawComplexControl(QStyle::CC_Slider, &slider, &painter, nullptr);
    }
    const QPoint handle =
        style.subControlRect(QStyle::CC_Slider, &slider, QStyle::SC_SliderHandle, nullptr)
            .center();

    return face.pixelColor(face.rect().center()).lightness() < 128
           || (bar.rect().contains(handle) && bar.pixelColor(handle).lightness() < 128);
}

// The buttons and bars of a window with this palette take Qt's own Fusion,
// which paints from the palette alone, under a style that would paint them
// dark; under any other they look as the desktop's do.
QStyle* ControlStyle(const QPalette& palette)
{
    const QStyle* desktop = QApplication::style();
    if (desktop == nullptr || !PaintsDarkFaces(*desktop, palette))
        return nullptr;
    // One for the process, gone with the application, after every window.
    static QPointer<QStyle> fusion;
    if (!fusion) {
        fusion = QStyleFactory::create(QStringLiteral("Fusion"));
        if (fusion)
            fusion->setParent(QCoreApplication::instance());
    }
    return fusion;
}

} // namespace

double LayoutScale(int textHeight, int designTextHeight)
{
    if (textHeight <= 0 || designTextHeight <= 0)
        return 1.0;
    const double scale = static_cast<double>(textHeight) / designTextHeight;
    return std::abs(scale - 1.0) <= 0.08 ? 1.0 : scale;
}

QRect ScaleRect(const Rect& design, double scale)
{
    const int left = Round(design.left * scale);
    const int top = Round(design.top * scale);
    const int right = Round((design.left + design.width) * scale);
    const int bottom = Round((design.top + design.height) * scale);
    return QRect(left, top, right - left, bottom - top);
}

namespace {

// The design names the Windows icon file ("tessamor.ico"); reading an
// icon file would take Qt's ico plugin, so the window is given the same
// picture's PNG sizes ("tessamor-16.png" ...), which Qt reads itself. The
// desktop's launchers and task switchers take the icon theme's larger
// sizes from the desktop entry, so a title bar's sizes are enough here.
QIcon WindowIcon(std::string_view design)
{
    QString base = ToQString(design);
    if (const qsizetype dot = base.lastIndexOf(QLatin1Char('.')); dot > 0)
        base.truncate(dot);
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        const QImage image = ReadBuiltInImage(QStringLiteral(":/%1-%2.png").arg(base).arg(size));
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace

QtWindow::QtWindow(const FormSpec& def) : QWidget(nullptr, FrameFlags(def))
{
    // Before anything that may tell a screen reader about the window (Qt
    // 6.8 announces a title as it is set): the first interface made for an
    // object is the one Qt keeps.
    InstallAccessibility();
    setObjectName(ToQString(def.name));
    setWindowTitle(ToQString(def.caption));
    if (!def.icon.empty())
        setWindowIcon(WindowIcon(def.icon));
    setFont(ChooseFont(def.font));

    scale_ = LayoutScale(QFontMetrics(font()).height(), def.designTextHeight);
    designClient_ = QSize(Round(def.clientWidth * scale_), Round(def.clientHeight * scale_));

    setPalette(DesignPalette(def.color));
    setAutoFillBackground(true);
    // Judged once for all the window's buttons and bars: it draws a face.
    controlStyle_ = ControlStyle(palette());

    // The window may grow wider, never narrower nor taller.
    setFixedHeight(designClient_.height());
    setMinimumWidth(designClient_.width());
    resize(designClient_);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QRect(QPoint(), designClient_).center());
    }
}

void QtWindow::Adopt(QWidget* control, const ControlSpec& def, bool windowed, bool autoSize)
{
    control->setObjectName(ToQString(def.name));
    // Without a name of its own a control is named by its current text, which
    // for a readout changes while the program runs.
    if (!def.accessibleName.empty())
        control->setAccessibleName(ToQString(def.accessibleName));
    placements_.push_back(Placement{control, ScaleRect(def.bounds, scale_), def.anchors,
                                    autoSize, def.alignment == Alignment::Right});

    if (windowed) {
        // Buttons and bars sit above every label, as they would as child
        // windows on Windows; among themselves creation order stacks them.
        control->raise();
        if (!lowestWindowed_)
            lowestWindowed_ = control;
        if (def.tabOrder >= 0) {
            control->setFocusPolicy(Qt::StrongFocus);
            tabStops_.emplace_back(def.tabOrder, control);
            ChainTabOrder();
        } else {
            control->setFocusPolicy(Qt::ClickFocus);
        }
    } else {
        control->setFocusPolicy(Qt::NoFocus);
        if (lowestWindowed_)
            control->stackUnder(lowestWindowed_);
    }
    Place(placements_.back());
}

void QtWindow::ChainTabOrder()
{
    std::stable_sort(tabStops_.begin(), tabStops_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < tabStops_.size(); ++i)
        QWidget::setTabOrder(tabStops_[i - 1].second, tabStops_[i].second);
}

Label& QtWindow::CreateLabel(const ControlSpec& def)
{
    auto* label = new QtLabel(*this, def.alignment);
    Adopt(label, def, false, true);
    label->SetText(def.text);
    label->show();
    LinkLabels();
    return *label;
}

TrackBar& QtWindow::CreateTrackBar(const ControlSpec& def)
{
    auto* bar = new QtTrackBar(this);
    if (controlStyle_)
        bar->setStyle(controlStyle_);
    if (def.maxHeight > 0)
        bar->setMaximumHeight(Round(def.maxHeight * scale_));
    bar->Load(def.min, def.max, def.position, def.lineSize, def.pageSize);
    bar->SetReadout(ToQString(def.readout));
    Adopt(bar, def, true, false);
    bar->show();
    if (!def.labelledBy.empty()) {
        unlabelled_.emplace_back(bar, ToQString(def.labelledBy));
        LinkLabels();
    }
    return *bar;
}

Button& QtWindow::CreateButton(const ControlSpec& def)
{
    auto* button = new QtButton(this);
    if (controlStyle_)
        button->setStyle(controlStyle_);
    button->setText(ToQString(def.text));
    Adopt(button, def, true, false);
    button->show();
    return *button;
}

PictureBox& QtWindow::CreatePictureBox(const ControlSpec& def)
{
    auto* picture = new QtPictureBox(this, def.picture);
    Adopt(picture, def, false, false);
    picture->show();
    return *picture;
}

void QtWindow::LinkLabels()
{
    // A label's buddy is what Qt reports as the bar's labelled-by relation;
    // either may be created first.
    std::erase_if(unlabelled_, [this](const auto& pending) {
        auto* label = findChild<QLabel*>(pending.second, Qt::FindDirectChildrenOnly);
        if (label)
            label->setBuddy(pending.first);
        return label != nullptr;
    });
}

void QtWindow::ReadoutChanged(QLabel* label)
{
    // QtTrackBar has no meta-object of its own (its base is a template), so
    // the sliders are found as what Qt knows them by.
    for (QSlider* slider : findChildren<QSlider*>(Qt::FindDirectChildrenOnly)) {
        auto* bar = dynamic_cast<QtTrackBar*>(slider);
        if (bar != nullptr && bar->Readout() == label)
            bar->ReadoutChanged();
    }
}

std::string QtWindow::DecimalSeparator() const
{
    return QLocale::system().decimalPoint().toUtf8().toStdString();
}

void QtWindow::Relayout(QWidget* control)
{
    const auto found = std::find_if(placements_.begin(), placements_.end(),
                                    [control](const Placement& p) { return p.widget == control; });
    if (found != placements_.end())
        Place(*found);
}

void QtWindow::Place(const Placement& placement)
{
    const QRect& design = placement.design;
    const Rect area = AnchoredRect(Rect{design.x(), design.y(), design.width(), design.height()},
                                   placement.anchors,
                                   Size{designClient_.width(), designClient_.height()},
                                   Size{width(), height()});
    if (!placement.autoSize) {
        placement.widget->setGeometry(area.left, area.top, area.width, area.height);
        return;
    }
    const int width = placement.widget->width();
    const int left = placement.keepRight ? area.left + area.width - width : area.left;
    placement.widget->move(left, area.top);
}

void QtWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    if (TNotifyEvent handler = OnShow)
        handler(this);
}

void QtWindow::closeEvent(QCloseEvent* event)
{
    TCloseAction action = TCloseAction::caHide;
    if (OnClose) {
        auto handler = OnClose;
        handler(this, action);
    }
    switch (action) {
    case TCloseAction::caNone:
        event->ignore();
        break;
    case TCloseAction::caMinimize:
        event->ignore();
        showMinimized();
        break;
    case TCloseAction::caHide:
    case TCloseAction::caFree:
        event->accept();
        break;
    }
}

void QtWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (const Placement& placement : placements_)
        Place(placement);
}

} // namespace platform::qt
