#include "platform/qt/QtWindow.h"

#include "platform/qt/QtAccessible.h"

#include <QAccessible>
#include <QIcon>

#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

namespace platform::qt {

namespace {

QString ToQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor ToQColor(Rgb color)
{
    return QColor(color.r, color.g, color.b);
}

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

bool IsNavigationKey(int key)
{
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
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

QRect AnchoredRect(const QRect& design, QSize designClient, QSize client, unsigned anchors)
{
    // Edges as offsets, one past the last pixel, so widths stay exact.
    auto follow = [](int& low, int& high, int growth, bool lowAnchor, bool highAnchor) {
        if (highAnchor) {
            high += growth;
            if (!lowAnchor)
                low += growth;
        } else if (!lowAnchor) {
            // Anchored to neither side: keep to the middle.
            low += growth / 2;
            high += growth / 2;
        }
    };
    int left = design.x();
    int right = design.x() + design.width();
    int top = design.y();
    int bottom = design.y() + design.height();
    follow(left, right, client.width() - designClient.width(), anchors & akLeft,
           anchors & akRight);
    follow(top, bottom, client.height() - designClient.height(), anchors & akTop,
           anchors & akBottom);
    return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// --- Label ------------------------------------------------------------------

QtLabel::QtLabel(QtWindow& owner, Alignment alignment) : QLabel(&owner), owner_(owner)
{
    // Texts are numbers and names; never let one be read as markup.
    setTextFormat(Qt::PlainText);
    setMargin(0);
    setAlignment((alignment == Alignment::Right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
}

void QtLabel::SetText(std::string_view text)
{
    setText(ToQString(text));
    adjustSize();
    owner_.Relayout(this);
    owner_.ReadoutChanged(this);
}

std::string QtLabel::Text() const
{
    return text().toUtf8().toStdString();
}

void QtLabel::SetFontColor(Rgb color)
{
    // The disabled colours stay the style's, so a disabled label still looks it.
    QPalette colours = palette();
    colours.setColor(QPalette::Active, QPalette::WindowText, ToQColor(color));
    colours.setColor(QPalette::Inactive, QPalette::WindowText, ToQColor(color));
    setPalette(colours);
}

Rgb QtLabel::FontColor() const
{
    const QColor colour = palette().color(QPalette::Active, QPalette::WindowText);
    return Rgb{static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
               static_cast<std::uint8_t>(colour.blue())};
}

void QtLabel::SetEnabled(bool enabled)
{
    setEnabled(enabled);
}

bool QtLabel::Enabled() const
{
    return isEnabled();
}

// --- Button -----------------------------------------------------------------

QtButton::QtButton(QWidget* parent) : QPushButton(parent)
{
    connect(this, &QPushButton::clicked, this, [this] {
        // A copy, so a handler may replace itself.
        if (TNotifyEvent handler = OnClick)
            handler(this);
    });
}

void QtButton::SetEnabled(bool enabled)
{
    setEnabled(enabled);
}

bool QtButton::Enabled() const
{
    return isEnabled();
}

// --- Picture ----------------------------------------------------------------

QtPictureBox::QtPictureBox(QWidget* parent, std::string_view resource) : QLabel(parent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setScaledContents(false);
    const QString path = QStringLiteral(":/") + ToQString(resource);
    // A build without the picture still runs; the box just stays empty.
    if (!resource.empty() && QFile::exists(path))
        setPixmap(QPixmap(path));
}

void QtPictureBox::SetEnabled(bool enabled)
{
    setEnabled(enabled);
}

bool QtPictureBox::Enabled() const
{
    return isEnabled();
}

// --- Track bar --------------------------------------------------------------

QtTrackBar::QtTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setTickPosition(QSlider::NoTicks);
    setTracking(true);
    // The wheel moves a Windows bar towards its minimum when rolled up; the
    // keys are mapped by hand below, so this only turns the wheel around.
    setInvertedControls(true);
    // Every action, also one that hits the end of the range, is one scroll
    // notification. Here sliderPosition() is already the new place.
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) { ReportScroll(); });
}

void QtTrackBar::SetEnabled(bool enabled)
{
    setEnabled(enabled);
}

bool QtTrackBar::Enabled() const
{
    return isEnabled();
}

QRect QtTrackBar::ThumbRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

QLabel* QtTrackBar::Readout() const
{
    if (readout_.isEmpty() || !parentWidget())
        return nullptr;
    return parentWidget()->findChild<QLabel*>(readout_, Qt::FindDirectChildrenOnly);
}

void QtTrackBar::ScrollTo(int position)
{
    setSliderPosition(position);
    ReportScroll();
}

void QtTrackBar::ShowPosition(int position)
{
    const QSignalBlocker quiet(this);
    setValue(position);
}

void QtTrackBar::ShowRange(int min, int max, int lineSize, int pageSize)
{
    const QSignalBlocker quiet(this);
    setRange(min, max);
    setSingleStep(lineSize);
    setPageStep(pageSize);
}

void QtTrackBar::ReportScroll()
{
    // Qt would only commit the value after the action; a handler reading or
    // setting the position must already see the new one.
    const int position = sliderPosition();
    if (value() != position) {
        const QSignalBlocker quiet(this);
        setValue(position);
    }
    UserScrolled(position);
}

void QtTrackBar::keyPressEvent(QKeyEvent* event)
{
    // Qt raises a horizontal slider with Up and PageUp; Windows lowers it.
    SliderAction action = SliderNoAction;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        action = SliderSingleStepSub;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        action = SliderSingleStepAdd;
        break;
    case Qt::Key_PageUp:
        action = SliderPageStepSub;
        break;
    case Qt::Key_PageDown:
        action = SliderPageStepAdd;
        break;
    case Qt::Key_Home:
        action = SliderToMinimum;
        break;
    case Qt::Key_End:
        action = SliderToMaximum;
        break;
    default:
        QSlider::keyPressEvent(event);
        return;
    }
    event->accept();
    triggerAction(action);
}

void QtTrackBar::keyReleaseEvent(QKeyEvent* event)
{
    // Windows ends a keyboard scroll when the key comes up; X repeats send
    // releases too, but those are not the end of anything.
    if (!IsNavigationKey(event->key())) {
        QSlider::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat())
        ReportScroll();
}

void QtTrackBar::mousePressEvent(QMouseEvent* event)
{
    // Only the left button scrolls a Windows bar.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    QSlider::mousePressEvent(event);
    if (event->isAccepted())
        pressed_ = true;
}

void QtTrackBar::mouseReleaseEvent(QMouseEvent* event)
{
    const bool ends = pressed_ && event->button() == Qt::LeftButton
                      && !(event->buttons() & Qt::LeftButton);
    QSlider::mouseReleaseEvent(event);
    if (ends) {
        pressed_ = false;
        ReportScroll();
    }
}

// --- Window -----------------------------------------------------------------

QtWindow::QtWindow(const FormSpec& def) : QWidget(nullptr, FrameFlags(def))
{
    setObjectName(ToQString(def.name));
    setWindowTitle(ToQString(def.caption));
    if (!def.icon.empty())
        setWindowIcon(QIcon(QStringLiteral(":/") + ToQString(def.icon)));
    setFont(ChooseFont(def.font));

    scale_ = LayoutScale(QFontMetrics(font()).height(), def.designTextHeight);
    designClient_ = QSize(Round(def.clientWidth * scale_), Round(def.clientHeight * scale_));

    InstallAccessibility();
    setPalette(DesignPalette(def.color));
    setAutoFillBackground(true);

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
    if (!QAccessible::isActive())
        return;
    for (QtTrackBar* bar : findChildren<QtTrackBar*>(Qt::FindDirectChildrenOnly)) {
        if (bar->Readout() != label)
            continue;
        // The bar moved before its handler wrote the readout; a screen reader
        // that asked at the move heard the old text, so it is told again.
        QAccessibleValueChangeEvent value(bar, bar->value());
        QAccessible::updateAccessibility(&value);
        QAccessibleEvent description(bar, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&description);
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
    const QRect area = AnchoredRect(placement.design, designClient_, size(), placement.anchors);
    if (!placement.autoSize) {
        placement.widget->setGeometry(area);
        return;
    }
    const int width = placement.widget->width();
    const int left = placement.keepRight ? area.x() + area.width() - width : area.x();
    placement.widget->move(left, area.y());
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
