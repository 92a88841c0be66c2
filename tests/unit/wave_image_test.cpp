/*
 * Checks the sample tables and the 64-byte WAV image made from them, a 44-byte header followed by
 * ten 16-bit samples. A header is first prepared, then optionally given another frequency, and
 * WriteWaveImage puts it into a stream together with a table. The result is compared byte for byte
 * with an image that ExpectedImage assembles by itself, so a mistake in the header layout cannot
 * hide on both sides.
 */
#include "audio/uAudioControl.h"
#include "tone/TMemoryStream.h"
#include "tone/TonePlayer.h"
#include "tone/WaveTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

using tone::TSampleTable;

struct TableCase {
    const char* name;
    TSampleTable (*make)();
    TSampleTable expected;
};

// One period in ten samples, rounded to the nearest integer. Sine sample 1 is sin(36°) * 32767 =
// 19259.96, stored as 19260; the saw climbs by 6553.4 a sample, so sample 1 is -26213.6, stored as
// -26214.
const TableCase kTables[] = {
    {"Sine", tone::SineTable,
     {0, 19260, 31163, 31163, 19260, 0, -19260, -31163, -31163, -19260}},
    {"SawTooth", tone::SawToothTable,
     {-32767, -26214, -19660, -13107, -6553, 0, 6553, 13107, 19660, 26214}},
    {"Square", tone::SquareTable,
     {32767, 32767, 32767, 32767, 32767, -32767, -32767, -32767, -32767, -32767}},
};

class Tables : public testing::TestWithParam<TableCase> {};

TEST_P(Tables, HoldExactlyOnePeriod)
{
    const TableCase& c = GetParam();
    EXPECT_EQ(c.make(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Waveforms, Tables, testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tables, SineAgreesWithDoublePrecisionReference)
{
    const TSampleTable sine = tone::SineTable();
    for (int i = 0; i < tone::kSamplesPerPeriod; ++i) {
        const double reference = std::sin(i * 2.0 * std::numbers::pi / 10.0) * 32767.0;
        // Half a unit is the most that rounding to the nearest integer can add.
        EXPECT_LE(std::abs(sine[i] - reference), 0.5) << "sample " << i;
    }
}

TEST(Tables, SawToothRisesBySteadyStepsAndWrapsAtThePeriod)
{
    const TSampleTable saw = tone::SawToothTable();
    for (int i = 1; i < tone::kSamplesPerPeriod; ++i) {
        const int step = saw[i] - saw[i - 1];
        // The exact step of 6553.4 does not fit an integer, so rounded neighbours differ by 6553
        // or 6554: -32767 to -26214 is 6553, -26214 to -19660 is 6554.
        EXPECT_TRUE(step == 6553 || step == 6554) << "step into sample " << i << " is " << step;
    }
    EXPECT_EQ(saw.front(), -32767);
    EXPECT_EQ(saw.back(), 26214);
}

// Keeps the range symmetric, so that negating a sample still fits in 16 bits.
TEST(Tables, NoSampleReachesMinus32768)
{
    for (const TableCase& c : kTables)
        for (std::int16_t sample : c.make())
            EXPECT_GE(sample, -32767) << c.name;
}

std::vector<std::uint8_t> Le32(std::uint32_t v)
{
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
std::vector<std::uint8_t> Le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
// Leaves out the terminating null, since a chunk tag is exactly four bytes.
std::vector<std::uint8_t> Text(const char* s) { return {s, s + std::strlen(s)}; }

// The image written independently, field by field, as a WAV file has it.
std::vector<std::uint8_t> ExpectedImage(std::uint32_t rate, const TSampleTable& samples)
{
    std::vector<std::uint8_t> image;
    // The sizes follow from the layout: 20 is ten samples of two bytes, and 56 is the whole 64
    // bytes less the 8 taken by the RIFF tag and its size field. The byte rate is twice the sample
    // rate for mono 16-bit sound.
    for (const auto& part :
         {Text("RIFF"), Le32(56), Text("WAVE"), Text("fmt "), Le32(16), Le16(1), Le16(1), Le32(rate),
          Le32(2 * rate), Le16(2), Le16(16), Text("data"), Le32(20)})
        image.insert(image.end(), part.begin(), part.end());
    for (std::int16_t s : samples) {
        // The cast keeps the two's complement bits: -32767 becomes 0x8001 and is written as 01 80.
        const auto le = Le16(static_cast<std::uint16_t>(s));
        image.insert(image.end(), le.begin(), le.end());
    }
    return image;
}

std::vector<std::uint8_t> Bytes(const tone::TMemoryStream& stream)
{
    return {stream.Memory(), stream.Memory() + stream.Size()};
}

TEST(WaveImage, HeaderIsTheCanonical44Bytes)
{
    uAudioControl::TWaveHeader header{};
    tone::PrepareHeader(header, 100);
    tone::SetHeaderFrequency(header, tone::FrequencyForPosition(100));
    tone::TMemoryStream stream;
    tone::WriteWaveImage(stream, header, tone::SineTable());
    // The sample rate is ten times the tone's frequency, one table per period, so 460 stands for a
    // tone of 46 Hz.
    EXPECT_EQ(Bytes(stream), ExpectedImage(460, tone::SineTable()));
    EXPECT_EQ(stream.Position(), 64u);
}

TEST(WaveImage, InitLeavesSizesAndRatesAlone)
{
    uAudioControl::TWaveHeader header{};
    // Four different non-zero values, so that a field cleared or swapped by InitWaveHeader would
    // show.
    header.SampleRate = 1234;
    header.ByteRate = 99;
    header.RiffSize = 7;
    header.DataSize = 5;
    uAudioControl::InitWaveHeader(header);
    EXPECT_EQ(header.SampleRate, 1234u);
    EXPECT_EQ(header.ByteRate, 99u);
    EXPECT_EQ(header.RiffSize, 7u);
    EXPECT_EQ(header.DataSize, 5u);
    EXPECT_EQ(header.Channels, 1);
    EXPECT_EQ(header.BitsPerSample, 16);
}

TEST(WaveImage, RebuildingLeavesOneHeaderAndOneTable)
{
    uAudioControl::TWaveHeader header{};
    tone::PrepareHeader(header, 5000);
    tone::TMemoryStream stream;
    tone::WriteWaveImage(stream, header, tone::SquareTable());
    // The second write has to replace the first; appending would leave 128 bytes.
    tone::WriteWaveImage(stream, header, tone::SineTable());
    EXPECT_EQ(Bytes(stream), ExpectedImage(50000, tone::SineTable()));
}

TEST(WaveImage, HeaderRewriteKeepsSamplesAndSize)
{
    uAudioControl::TWaveHeader header{};
    tone::PrepareHeader(header, 100);
    tone::TMemoryStream stream;
    tone::WriteWaveImage(stream, header, tone::SawToothTable());
    tone::SetHeaderFrequency(header, 24264);
    // No table is passed here, so the saw tooth samples expected below must be the ones already in
    // the stream.
    tone::RewriteHeader(stream, header);
    EXPECT_EQ(Bytes(stream), ExpectedImage(242640, tone::SawToothTable()));
}

TEST(MemoryStream, WritesGrowAtThePositionAndClearGivesMemoryBack)
{
    tone::TMemoryStream stream;
    stream.Write("abcdef", 6);
    stream.SetPosition(4);
    // Starts inside the old data: X and Y replace e and f, and Z extends the stream from 6 bytes
    // to 7.
    stream.Write("XYZ", 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size()), "abcdXYZ");
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);
}

} // namespace
