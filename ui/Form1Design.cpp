/*
 * Builds the fixed description of the main window: one form record and a table of control records,
 * from which the real controls are created. Small builders fill one record per control kind and
 * leave the remaining fields at their ControlSpec defaults. TForm1 walks the table in order and
 * matches names exactly to set its pointers. Renaming a track bar or button here alone would leave
 * null a pointer that its constructor dereferences.
 */
#include "ui/Form1Design.h"

#include <array>
#include <stdexcept>
#include <string>

namespace ui {

using platform::akLeft;
using platform::akRight;
using platform::akTop;
using platform::Alignment;
using platform::ControlSpec;
using Kind = platform::ControlSpec::Kind;

namespace {

ControlSpec MakeLabel(std::string_view name, platform::Rect bounds, unsigned anchors,
                      std::string_view text, Alignment alignment)
{
    ControlSpec def;
    def.kind = Kind::Label;
    def.name = name;
    def.bounds = bounds;
    def.anchors = anchors;
    def.text = text;
    def.alignment = alignment;
    return def;
}

// Anchoring to both left and right lets the bar stretch as the window widens. labelledBy and
// readout take names of other controls in the table, not display texts.
ControlSpec MakeTrackBar(std::string_view name, platform::Rect bounds, int min, int max,
                         int position, int tabOrder, std::string_view accessibleName,
                         std::string_view labelledBy, std::string_view readout)
{
    ControlSpec def;
    def.kind = Kind::TrackBar;
    def.name = name;
    def.bounds = bounds;
    def.anchors = akLeft | akTop | akRight;
    def.min = min;
    def.max = max;
    def.position = position;
    def.lineSize = 1;
    def.pageSize = 2;
    def.thumbLength = 20;
    def.tabOrder = tabOrder;
    def.accessibleName = accessibleName;
    def.labelledBy = labelledBy;
    def.readout = readout;
    return def;
}

ControlSpec MakeButton(std::string_view name, platform::Rect bounds, std::string_view text,
                       int tabOrder, std::string_view accessibleName)
{
    ControlSpec def;
    def.kind = Kind::Button;
    def.name = name;
    def.bounds = bounds;
    def.text = text;
    def.tabOrder = tabOrder;
    def.accessibleName = accessibleName;
    return def;
}

ControlSpec MakePicture(std::string_view name, platform::Rect bounds, std::string_view picture)
{
    ControlSpec def;
    def.kind = Kind::PictureBox;
    def.name = name;
    def.bounds = bounds;
    def.picture = picture;
    return def;
}

// A separate builder because this bar alone sets maxHeight. The start position 32768 is about half
// of 65535; TForm1 divides it by 5 and rounds, giving device level 6554.
ControlSpec VolumeTrackBar()
{
    ControlSpec def = MakeTrackBar("VolTrackbar", {16, 168, 281, 25}, 0, 65535, 32768, 1,
                                    "Lautstärke", "Label4", "VolLabel");
    def.maxHeight = 315;
    return def;
}

// The readout texts are only initial: showing the form runs the change handlers, which replace
// them, so "100 %" becomes 93.98 at the start position. Tab order is numbered separately from
// table order.
const std::array<ControlSpec, 9> kControls = {
    MakeLabel("Label3", {24, 96, 52, 13}, akLeft | akTop, "Frequenz", Alignment::Left),
    MakeLabel("FreqLabel", {254, 136, 31, 13}, akTop | akRight, "37 hz", Alignment::Right),
    MakeLabel("Label4", {24, 152, 60, 13}, akLeft | akTop, "Lautstärke", Alignment::Left),
    MakePicture("Image1", {17, 8, 270, 85}, "banner.bmp"),
    MakeLabel("VolLabel", {248, 195, 37, 13}, akTop | akRight, "100 %", Alignment::Right),
    MakeTrackBar("FreqTrackBar", {16, 112, 281, 25}, 100, 10000, 100, 0, "Frequenz",
                 "Label3", "FreqLabel"),
    VolumeTrackBar(),
    MakeButton("Button1", {24, 192, 17, 17}, "<", 2, "Lautstärke leiser"),
    MakeButton("Button2", {48, 192, 17, 17}, ">", 3, "Lautstärke lauter"),
};

platform::FormSpec MakeForm()
{
    platform::FormSpec form;
    form.name = "Form1";
    form.caption = "ORMIK - Tessamor - 2007/2008";
    form.outerWidth = 313;
    form.outerHeight = 245;
    form.clientWidth = 305;
    form.clientHeight = 218;
    // Minimum and maximum outer height are both 245, so only the width can grow, from 313 upwards.
    form.minOuterWidth = 313;
    form.minOuterHeight = 245;
    form.maxOuterHeight = 245;
    form.color = {255, 222, 143};
    form.font = {"Verdana", "DejaVu Sans", 11};
    form.designTextHeight = 13;
    form.minimizeBox = false;
    form.maximizeBox = true;
    form.icon = "tessamor.ico";
    return form;
}

} // namespace

const platform::FormSpec& Form1Design()
{
    // Built on the first call, then shared by later callers.
    static const platform::FormSpec form = MakeForm();
    return form;
}

std::span<const ControlSpec> Form1Controls()
{
    return kControls;
}

// Linear, case-sensitive search: "VolTrackbar" is found, "VolTrackBar" throws. The reference
// points into the static table, so callers need not copy it.
const ControlSpec& Form1Control(std::string_view name)
{
    for (const ControlSpec& def : kControls)
        if (def.name == name)
            return def;
    throw std::out_of_range("no control named " + std::string(name));
}

} // namespace ui
