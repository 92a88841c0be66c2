/*
 * Checks how the form turns track bar positions into channel levels and a text readout, with fakes
 * standing in for the window, the player and the output device. The channel tests call the volume
 * routines directly on a fake device. The form tests share a fixture that shows a form, drives its
 * bar or buttons and then compares the bar, the label and the device's last word or list of
 * writes. The remaining tests call the readout functions alone.
 */
#include "audio/uAudioControl.h"
#include "platform/fake/FakeAudio.h"
#include "platform/fake/FakeControls.h"
#include "ui/LevelReadout.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Left goes in the low half and right in the high half, so Word(0, 1) is 0x00010000. Widening
// before the shift matters: a 16-bit value would promote to int, and 65535 << 16 does not fit
// there.
constexpr std::uint32_t Word(std::uint16_t left, std::uint16_t right)
{
    return std::uint32_t{right} << 16 | left;
}

TEST(ChannelVolume, EachRoutineReplacesOneChannelAndKeepsTheOther)
{
    fake::WaveOutLevel device(nullptr, Word(1000, 2000));
    uAudioControl::SetLeftVolume(device, 50);
    EXPECT_EQ(device.word, Word(50, 2000));
    uAudioControl::SetRightVolume(device, 65535);
    EXPECT_EQ(device.word, Word(50, 65535));
    uAudioControl::SetLeftVolume(device, 0);
    EXPECT_EQ(device.word, Word(0, 65535));
    uAudioControl::SetRightVolume(device, 0);
    EXPECT_EQ(device.word, Word(0, 0));
}

TEST(ChannelVolume, UnreadableDeviceGetsTheSameLevelOnBothChannels)
{
    fake::WaveOutLevel device(nullptr, Word(1000, 2000));
    device.readable = false;
    uAudioControl::SetLeftVolume(device, 300);
    EXPECT_EQ(device.writes.back(), Word(300, 300));
    // The left channel becomes 400 as well, although 300 was written just before: with no readable
    // word, the earlier write is not used to fill in the other channel.
    uAudioControl::SetRightVolume(device, 400);
    EXPECT_EQ(device.writes.back(), Word(400, 400));
}

// The form holds references to the three fakes, so they must stay declared before it. Members are
// initialised before the constructor body runs, so the form already exists when the window is
// shown.
struct Shown : testing::Test {
    explicit Shown(std::string separator = ".") : window(nullptr, std::move(separator))
    {
        window.Show();
    }
    fake::Window window;
    fake::SoundPlayer player;
    fake::WaveOutLevel device;
    TForm1 form{window, player, device};
    fake::TrackBar& Vol() { return static_cast<fake::TrackBar&>(*form.VolTrackbar); }
};

struct LevelCase {
    const char* name;
    int position;     // where the user puts the bar
    int restsAt;      // where it ends up
    // Expected on both channels: a fifth of the position, rounded to nearest. 2 gives 0.4 and so
    // 0, 32768 gives 6553.6 and so 6554, and 65535 gives 13107.
    std::uint16_t level;
    const char* readout;
};

// Shown already brings in testing::Test, so only the parameter interface is added; TestWithParam
// would add a second Test base.
class VolumeControl : public Shown, public testing::WithParamInterface<LevelCase> {};

TEST_P(VolumeControl, SetsBothChannelsAndTheReadout)
{
    const LevelCase& c = GetParam();
    Vol().UserScroll(c.position);
    EXPECT_EQ(form.VolTrackbar->Position(), c.restsAt);
    EXPECT_EQ(device.word, Word(c.level, c.level));
    EXPECT_EQ(form.VolLabel->Text(), c.readout);
}

// The readouts fit 100 + 20 * log10(position / 65535): doubling the position from 1 to 2 adds
// 6.02. Position 0 shows the text for 1, where the bar comes to rest.
INSTANTIATE_TEST_SUITE_P(
    Positions, VolumeControl,
    testing::Values(LevelCase{"ZeroIsSilentAndMovedBackToOne", 0, 1, 0, " 3.67"},
                    LevelCase{"One", 1, 1, 0, " 3.67"}, LevelCase{"Two", 2, 2, 0, " 9.69"},
                    LevelCase{"Five", 5, 5, 1, "17.65"},
                    LevelCase{"Initial", 32768, 32768, 6554, "93.98"},
                    LevelCase{"Full", 65535, 65535, 13107, "100.00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shown, StartUpAppliesOneTenthOfFullLevel)
{
    EXPECT_EQ(device.word, Word(6554, 6554));
    EXPECT_EQ(form.VolLabel->Text(), "93.98");
}

TEST_F(Shown, GuardRunsTheHandlerOnceMoreNestedBeforeApplyingZero)
{
    // Starting from level 1 on both channels makes the first nested write visible as Word(0, 1):
    // left is already replaced, right not yet.
    Vol().UserScroll(5);
    device.writes.clear();
    Vol().UserScroll(0);
    // Nested run at 1 (level 0) first, then the outer run with its own 0.
    EXPECT_EQ(device.writes, (std::vector<std::uint32_t>{Word(0, 1), Word(0, 0), Word(0, 0), Word(0, 0)}));
}

TEST_F(Shown, StepDownAtOneIsGuardedBackToOne)
{
    Vol().UserScroll(1);
    form.Button1Click(form.Button1);
    EXPECT_EQ(form.VolTrackbar->Position(), 1);
    EXPECT_EQ(form.VolLabel->Text(), " 3.67");
    EXPECT_EQ(device.word, Word(0, 0));
}

TEST_F(Shown, StepUpAtTheTopReappliesTheSameLevel)
{
    Vol().UserScroll(65535);
    device.writes.clear();
    static_cast<fake::Button*>(form.Button2)->Click();
    EXPECT_EQ(form.VolTrackbar->Position(), 65535);
    // One left and one right write, so the handler ran exactly once although the bar could not
    // move.
    EXPECT_EQ(device.writes, (std::vector<std::uint32_t>{Word(13107, 13107), Word(13107, 13107)}));
    EXPECT_EQ(form.VolLabel->Text(), "100.00");
}

TEST_F(Shown, StepButtonsMoveByOne)
{
    static_cast<fake::Button*>(form.Button2)->Click();
    EXPECT_EQ(form.VolTrackbar->Position(), 32769);
    static_cast<fake::Button*>(form.Button1)->Click();
    static_cast<fake::Button*>(form.Button1)->Click();
    EXPECT_EQ(form.VolTrackbar->Position(), 32767);
    // 32767 / 5 is 6553.4, which rounds down, one below the start-up level.
    EXPECT_EQ(device.word, Word(6553, 6553));
}

struct GermanLocale : Shown {
    GermanLocale() : Shown(",") {}
};

TEST_F(GermanLocale, ReadoutUsesTheDecimalComma)
{
    EXPECT_EQ(form.VolLabel->Text(), "93,98");
}

TEST(LevelReadout, WidthIsAtLeastFiveWithTwoDecimals)
{
    EXPECT_EQ(ui::LevelReadout(1, 65535, "."), " 3.67");
    EXPECT_EQ(ui::LevelReadout(65535, 65535, "."), "100.00");
}

TEST(LevelValue, IsTheNumberTheReadoutShowsAtEveryPosition)
{
    // Rounded on its own, the value could part from the printed digits at
    // a half; every position is cheap to check.
    for (int position = 1; position <= 65535; ++position) {
        const std::string shown = ui::LevelReadout(position, 65535, ".");
        const double printed = std::strtod(shown.c_str(), nullptr);
        // Exact comparison is intended: the value must be the very double that the printed digits
        // parse to.
        if (ui::LevelValue(position, 65535) != printed) {
            ADD_FAILURE() << "position " << position << " shows " << shown << ", value "
                          << ui::LevelValue(position, 65535);
            // Stops at the first mismatch, which keeps a systematic error from logging thousands
            // of failures.
            break;
        }
    }
}

} // namespace
