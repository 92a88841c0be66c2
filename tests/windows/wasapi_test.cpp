// The audio engine player's own parts: writing the tone in a device's mix
// format, and what it does with no output device at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/wasapi/MixFormat.h"
#include "platform/wasapi/WasapiSoundPlayer.h"
#include "tests/synth/wav_builder.h"

namespace {

using platform::wasapi::MixFormat;
using Sample = MixFormat::Sample;

// One sample of the device's buffer as the device reads it, to full scale.
double Read(const unsigned char* at, Sample sample)
{
    switch (sample) {
    case Sample::Float32: {
        float v;
        std::memcpy(&v, at, 4);
        return v;
    }
    case Sample::Int16: {
        std::int16_t v;
        std::memcpy(&v, at, 2);
        return v / 32768.0;
    }
    case Sample::Int24: {
        std::int32_t v = std::int32_t(std::uint32_t(at[0]) << 8 | std::uint32_t(at[1]) << 16 |
                                      std::uint32_t(at[2]) << 24) >> 8;
        return v / 8388608.0;
    }
    case Sample::Int32: {
        std::int32_t v;
        std::memcpy(&v, at, 4);
        return v / 2147483648.0;
    }
    case Sample::Unsupported:
        break;
    }
    return 0.0;
}

struct FormatRow {
    const char* name;
    Sample sample;
    std::uint16_t channels;
    std::uint32_t frameBytes;
    std::vector<float> stereo;     // what the renderer gives, two frames
    std::vector<double> expected;  // each channel of each frame, as read
};

class MixFormatWrite : public ::testing::TestWithParam<FormatRow> {};

TEST_P(MixFormatWrite, PutsTheToneOnTheFrontPairAndSilenceElsewhere)
{
    const FormatRow& row = GetParam();
    const MixFormat format{row.sample, 48000, row.channels, row.frameBytes};
    const std::size_t frames = row.stereo.size() / 2;
    // A canary past the end: nothing is written beyond the frames asked.
    std::vector<unsigned char> buffer(frames * row.frameBytes + 4, 0xA5);
    platform::wasapi::WriteFrames(row.stereo.data(), frames, format, buffer.data());
    const std::uint32_t bytes = platform::wasapi::SampleBytes(row.sample);
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < row.channels; ++c) {
            const double got = Read(buffer.data() + f * row.frameBytes + c * bytes, row.sample);
            EXPECT_DOUBLE_EQ(got, row.expected[f * row.channels + c]) << "frame " << f << " channel " << c;
        }
    }
    for (std::size_t i = frames * row.frameBytes; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xA5) << "written past the frames at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MixFormatWrite,
    ::testing::Values(
        // The engine's usual mix: the renderer's samples as they are.
        FormatRow{"FloatStereo", Sample::Float32, 2, 8, {0.1f, -0.25f, 1.0f, -1.0f}, {0.1f, -0.25f, 1.0f, -1.0f}},
        // 5.1: front left and right carry it, centre, LFE and rears stay silent.
        FormatRow{"FloatSixChannels", Sample::Float32, 6, 24, {0.5f, -0.5f, 0.25f, 0.125f},
                  {0.5, -0.5, 0, 0, 0, 0, 0.25, 0.125, 0, 0, 0, 0}},
        // Rounded to the nearest step, full scale clipped one step short
        // of +1 rather than wrapping to -1.
        FormatRow{"Int16Stereo", Sample::Int16, 2, 4, {3.0f / 65536, -1.0f, 1.0f, 0.5f},
                  {2 / 32768.0, -1.0, 32767 / 32768.0, 0.5}},
        FormatRow{"Int16Mono", Sample::Int16, 1, 2, {0.5f, -0.75f, -0.25f, 0.9f}, {0.5, -0.25}},
        FormatRow{"Int24Stereo", Sample::Int24, 2, 6, {1.0f, -1.0f, 0.5f, -3.0f / 16777216},
                  {8388607 / 8388608.0, -1.0, 0.5, -2 / 8388608.0}},
        FormatRow{"Int32QuadClipped", Sample::Int32, 4, 16, {1.0f, -0.5f, 0.0f, -1.0f},
                  {2147483647 / 2147483648.0, -0.5, 0, 0, 0, -1.0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// No output device (wine with no sound server: the engine names none, or
// its streams are invalidated at once): the player stays silent and keeps
// trying as the policy times it, without spinning, and closes at once.
TEST(WasapiWithoutDevice, IsSilentRetryingAndClosesAtOnce)
{
    using namespace std::chrono_literals;
    auto player = std::make_unique<platform::wasapi::WasapiSoundPlayer>();
    const auto image = loopsynth::test::SineImage(460);
    player->PlayLoop(image.data(), image.size());
    bool played = false;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        played = played || player->CurrentPhase() == player::Phase::Playing;
    }
    if (played)
        GTEST_SKIP() << "this system has an output device even without a sound server";
    EXPECT_EQ(player->DeviceRate(), 0u);
    // About one try every 300 to 800 ms (the policy's wait for a default,
    // then its back-off): a spinning player would make thousands.
    const std::uint64_t tries = player->StreamsTried();
    EXPECT_GE(tries, 3u) << "it gave up";
    EXPECT_LE(tries, 20u) << "it spins";
    const auto before = std::chrono::steady_clock::now();
    player.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    std::printf("[ measured ] no device: %llu tries in 3 s\n", static_cast<unsigned long long>(tries));
}

} // namespace
