/*
 * Drives the form through a fake window, player and level device and checks what reaches them. The
 * fakes append their calls to one shared log, so a test can compare the order of calls across
 * different objects, such as a stop before a level change. Showing the window starts the tone,
 * scrolling or clicking restarts it, and closing ends it for good. The tests also read the WAV
 * image handed to the player, at fixed header offsets.
 */
#include "platform/fake/FakeAudio.h"
#include "platform/fake/FakeControls.h"
#include "tone/TonePlayer.h"
#include "tone/WaveTables.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Bytes 24 to 27 hold the sample rate, low byte first: 460 is stored as CC 01 00 00, or 204 + 256.
// The top byte is widened to unsigned before the shift, because 128 or more shifted by 24 does not
// fit an int.
std::uint32_t RateOf(const std::vector<std::uint8_t>& image)
{
    return image[24] | image[25] << 8 | image[26] << 16 | std::uint32_t(image[27]) << 24;
}

// The samples follow 44 bytes of headers, so a 64-byte image yields 20 bytes, ten 16-bit samples.
// The image must be at least 44 bytes long.
std::vector<std::uint8_t> SamplesOf(const std::vector<std::uint8_t>& image)
{
    return {image.begin() + 44, image.end()};
}

std::vector<std::uint8_t> TableBytes(const tone::TSampleTable& table)
{
    const auto bytes = tone::TableBytes(table);
    return {bytes.begin(), bytes.end()};
}

// Member order matters: the log comes first because the fakes keep its address, and the form last
// because it is built on the three fakes and must be destroyed before them. It is kept apart from
// the gtest base so that a plain TEST can build its own.
struct FormParts {
    explicit FormParts(bool readsImage = true) : player{&log, readsImage} {}

    Log log;
    fake::Window window{&log};
    fake::SoundPlayer player;
    fake::WaveOutLevel device{&log};
    TForm1 form{window, player, device};

    fake::TrackBar& Freq() { return static_cast<fake::TrackBar&>(*form.FreqTrackBar); }
    fake::TrackBar& Vol() { return static_cast<fake::TrackBar&>(*form.VolTrackbar); }
};

struct Form : testing::Test, FormParts {};

TEST_F(Form, LoadingStartsNothingAndRaisesNoEvent)
{
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(player.started.empty());
    EXPECT_EQ(form.FreqTrackBar->Position(), 100);
    EXPECT_EQ(form.VolTrackbar->Position(), 32768);
    // Loading leaves the labels' initial texts alone; the readouts are worked out when the window
    // is shown.
    EXPECT_EQ(form.FreqLabel->Text(), "37 hz");
    EXPECT_EQ(form.VolLabel->Text(), "100 %");
    ASSERT_NE(form.WaveStream, nullptr);
    EXPECT_EQ(form.WaveStream->Size(), 0u);
}

TEST_F(Form, ControlsAreCreatedInStackingOrder)
{
    EXPECT_EQ(window.created, (std::vector<std::string>{"Label3", "FreqLabel", "Label4", "Image1",
                                                        "VolLabel", "FreqTrackBar", "VolTrackbar",
                                                        "Button1", "Button2"}));
}

TEST_F(Form, ShowingStartsTheSineAt46Hz)
{
    window.Show();
    EXPECT_EQ(form.FreqLabel->Text(), "   46 Hz");
    ASSERT_EQ(player.started.size(), 1u);
    const auto& image = player.started.back();
    ASSERT_EQ(image.size(), 64u);
    // Ten samples make one period, so the rate is ten times the pitch: 46 Hz gives 460.
    EXPECT_EQ(RateOf(image), 460u);
    EXPECT_EQ(SamplesOf(image), TableBytes(tone::SineTable()));
    EXPECT_TRUE(player.playing);
    // The player gets the form's own buffer, which is why a rewrite can disturb one that reads in
    // place.
    EXPECT_EQ(player.playingFrom, form.WaveStream->Memory());
    EXPECT_TRUE(form.FreqTrackBar->Enabled());
    EXPECT_TRUE(form.VolTrackbar->Enabled());
}

// The image is never touched while the player might read it: a player that
// reads it in place is stopped before each rewrite. One that copied it is
// never stopped for a rewrite, so the next start replaces the tone without
// a gap.
struct PlayerRow {
    const char* name;
    bool readsImage;
    Log showing;      // the calls showing the window makes
    Log beforeRetune; // the calls a retune makes before its readout and start
};

// Found by gtest through argument-dependent lookup; without it a row would be printed as raw
// bytes.
void PrintTo(const PlayerRow& row, std::ostream* os) { *os << row.name; }

struct Retune : testing::TestWithParam<PlayerRow>, FormParts {
    // GetParam() can be used here because gtest sets the parameter before it constructs the
    // fixture.
    Retune() : FormParts(GetParam().readsImage) {}
};

TEST_P(Retune, EachChangeRewritesTheHeaderAndRestartsStoppingOnlyAPlayerThatReadsTheImage)
{
    window.Show();
    EXPECT_EQ(log, GetParam().showing);
    // Kept from the first start, to show that a retune changes the header and leaves the samples
    // as they were.
    const std::vector<std::uint8_t> samples = SamplesOf(player.started.back());

    struct Step { const char* name; int position; std::uint32_t rate; const char* text; };
    const Step steps[] = {
        {"drag within 46 Hz", 401, 460, "   46 Hz"},
        {"same position again", 401, 460, "   46 Hz"},
        {"first step up", 402, 470, "   47 Hz"},
        {"top", 10000, 242640, "24264 Hz"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        log.clear();
        Freq().UserScroll(step.position);
        Log expected = GetParam().beforeRetune;
        expected.insert(expected.end(), {std::string("FreqLabel.text=") + step.text, "play"});
        EXPECT_EQ(log, expected);
        const auto& image = player.started.back();
        ASSERT_EQ(image.size(), 64u);
        EXPECT_EQ(RateOf(image), step.rate);
        // The byte rate is two bytes per mono sample. At the top it is 2 * 242640 = 485280, which
        // needs the third byte but not the fourth.
        EXPECT_EQ(image[28] | image[29] << 8 | image[30] << 16, int(2 * step.rate));
        EXPECT_EQ(SamplesOf(image), samples);
        EXPECT_TRUE(player.playing);
    }
}

// The two rows differ only in the stops. The level word changes one half at a time, low half
// first, so each setting logs two calls.
INSTANTIATE_TEST_SUITE_P(
    Players, Retune,
    testing::Values(PlayerRow{"ReadsTheImage", true,
                              {"stop", "FreqTrackBar.enable", "VolTrackbar.enable", "VolLabel.text=93.98",
                               "level=FFFF199A", "level=199A199A", "stop", "FreqLabel.text=   46 Hz", "play"},
                              {"stop"}},
                    PlayerRow{"CopiesTheImage", false,
                              {"FreqTrackBar.enable", "VolTrackbar.enable", "VolLabel.text=93.98",
                               "level=FFFF199A", "level=199A199A", "FreqLabel.text=   46 Hz", "play"},
                              {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Form, AfterStopTheNextChangePlaysAgainAndTheReadoutStaysYellow)
{
    window.Show();
    form.StopBtnClick(&form);
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(form.FreqLabel->FontColor(), (platform::Rgb{255, 255, 0}));
    Freq().UserScroll(6797);
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(RateOf(player.started.back()), 10000u);
    EXPECT_EQ(form.FreqLabel->FontColor(), (platform::Rgb{255, 255, 0}));
}

struct WaveformCase {
    const char* name;
    void (TForm1::*operation)(TObject*);
    tone::TSampleTable (*table)();
};

// Form already brings in testing::Test, so only the parameter interface is added; TestWithParam
// would bring a second Test base.
class FormWaveforms : public Form, public testing::WithParamInterface<WaveformCase> {};

TEST_P(FormWaveforms, RebuildTheImageAndPlayAtTheSliderPitch)
{
    window.Show();
    // Moves off the starting pitch first, so that a click which fell back to 460 instead of
    // keeping 2010 would fail.
    Freq().UserScroll(5000);
    (form.*GetParam().operation)(&form);
    const auto& image = player.started.back();
    ASSERT_EQ(image.size(), 64u);
    EXPECT_EQ(RateOf(image), 2010u);
    EXPECT_EQ(SamplesOf(image), TableBytes(GetParam().table()));
    // A rebuild that appended to the old image would leave the stream longer than 64 bytes.
    EXPECT_EQ(form.WaveStream->Size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FormWaveforms,
    testing::Values(WaveformCase{"Sine", &TForm1::SineBtnClick, tone::SineTable},
                    WaveformCase{"SawTooth", &TForm1::SawToothBtnClick, tone::SawToothTable},
                    WaveformCase{"Square", &TForm1::SquareBtnClick, tone::SquareTable}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing stops first, then leaves the device at full level (the other
// order plays the tone at full level until the stop), then releases the
// image once nothing reads it: whichever kind of player, since a close is
// a real stop.
TEST(FormClose, StopsThenLeavesFullLevelThenReleasesTheImage)
{
    for (const bool readsImage : {true, false}) {
        SCOPED_TRACE(readsImage ? "player reads the image" : "player copies the image");
        FormParts parts(readsImage);
        parts.window.Show();
        std::vector<bool> streamAliveAtStop;
        // Runs inside the stop, while the close is still under way. Comparing with a one-element
        // vector below checks both that the stream was alive then and that there was exactly one
        // stop.
        parts.player.onStop = [&] { streamAliveAtStop.push_back(parts.form.WaveStream != nullptr); };
        parts.log.clear();
        EXPECT_EQ(parts.window.Close(), platform::TCloseAction::caHide);
        EXPECT_EQ(parts.log, (Log{"stop", "level=199AFFFF", "level=FFFFFFFF"}));
        EXPECT_EQ(streamAliveAtStop, std::vector<bool>{true});
        EXPECT_EQ(parts.form.WaveStream, nullptr);
        EXPECT_FALSE(parts.player.playing);
        EXPECT_EQ(parts.device.word, 0xFFFFFFFFu);
    }
}

// Notifications that arrive after the close (a slider still moving, a
// queued click) change nothing: no tone, no level, no released stream.
TEST_F(Form, ControlsDoNothingAfterTheClose)
{
    window.Show();
    window.Close();
    log.clear();
    Freq().UserScroll(5000);
    Vol().UserScroll(100);
    Vol().UserScroll(0);
    static_cast<fake::Button&>(*form.Button1).Click();
    static_cast<fake::Button&>(*form.Button2).Click();
    // Calls the handler directly as well, so the result does not depend on the fake slider passing
    // the event on.
    form.FreqTrackBarChange(&form);
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // log.
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(device.word, 0xFFFFFFFFu);
}

} // namespace
