/*
 * Feeds WAV images built in memory to ParseWav and, where the parse succeeds, hands the filled
 * WavInfo on to DecodeFrames. Two tables drive most of the checks: a row holds a builder function
 * and what the parse must give, an exact error in one table and the format with decoded samples in
 * the other. The last two tests cut and corrupt valid images in bulk and check only that an
 * accepted image describes data inside its own bytes. Decoding takes its offsets and sizes from
 * WavInfo, so it comes after a parse that returned None.
 */
#include "synth/WavImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "synth/LoopSpectrum.h"
#include "wav_builder.h"

namespace loopsynth::test {
namespace {

// Offsets in the canonical 64-byte image.
constexpr std::size_t kFmtSize = 16;
constexpr std::size_t kFormatTag = 20;
constexpr std::size_t kChannels = 22;
constexpr std::size_t kRate = 24;
constexpr std::size_t kBlockAlign = 32;
constexpr std::size_t kBits = 34;
// The data header follows 12 bytes of RIFF preamble, an 8-byte chunk header and a 16-byte fmt
// body: 12 + 8 + 16 = 36. The offset holds only while nothing is inserted between the two chunks.
constexpr std::size_t kDataId = 36;
constexpr std::size_t kDataSize = 40;

TEST(WavImage, CanonicalImageIs64Bytes)
{
    const Bytes image = SineImage(10000);
    ASSERT_EQ(image.size(), 64u);
    WavInfo info;
    // ASSERT rather than EXPECT, because the fields checked below mean nothing unless the parse
    // succeeded.
    ASSERT_EQ(ParseWav(image.data(), image.size(), info), WavError::None);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.bitsPerSample, 16);
    EXPECT_EQ(info.sampleRate, 10000u);
    // The samples start after the 36 bytes up to the data chunk and its own 8-byte header; the
    // remaining 20 bytes are 10 mono frames of 2 bytes.
    EXPECT_EQ(info.dataOffset, 44u);
    EXPECT_EQ(info.frames, 10u);
}

// A row names one exact error. An image with two faults would make the result depend on the order
// of the parser's checks, so a builder that changes one field also adjusts the fields derived from
// it.
struct Malformed {
    const char* name;
    std::function<Bytes()> make;
    WavError expected;
};

Bytes Canonical()
{
    return SineImage(10000);
}

// Applies an edit to a fresh canonical image, so rows can't affect one another. The edit may use
// the offsets above, which are valid for this layout.
Bytes With(std::function<void(Bytes&)> change)
{
    Bytes b = Canonical();
    change(b);
    return b;
}

// Shortens the image but leaves its size fields alone, so they go on claiming the full length.
// Cut(30), for example, ends inside a fmt body that claims bytes 20 to 35, and Cut(63) lacks the
// last of the 20 data bytes.
Bytes Cut(std::size_t size)
{
    Bytes b = Canonical();
    b.resize(size);
    return b;
}

// `frames` frames of silence, to test the length bound by frames, not bytes.
Bytes Silence(std::uint16_t channels, std::uint16_t bits, std::uint32_t frames)
{
    // Unsigned 8-bit samples have their zero level at 128, 16-bit samples at 0. The vector counts
    // samples, not frames, hence the factor of channels, widened before the multiplication.
    return MakeWav(Fields(channels, bits, 10000,
                          std::vector<int>(std::size_t(frames) * channels, bits == 8 ? 128 : 0)));
}

// The claimed size and the real body length are independent, so a chunk can lie about its extent.
// With 0xFFFFFFFF, adding the pad byte in 32 bits wraps to 0 and the chunk looks empty. With
// 0xFFFFFFF7, pad and 8-byte header together add up to exactly 2^32, so a 32-bit walk would come
// back to the same chunk for ever.
Bytes ExtraChunkBeforeData(const std::string& id, std::uint32_t claimed, std::size_t bodyBytes)
{
    WavFields fields;
    Append(fields.before, id, claimed);
    fields.before.resize(fields.before.size() + bodyBytes, 0xAA);
    return MakeWav(fields);
}

// The Cut rows step through the places where an image can end, and the error changes with the
// place: a partial chunk header counts as a missing chunk, while a complete header with a short
// body is a chunk past the end.
const Malformed kMalformed[] = {
    {"Empty", [] { return Bytes{}; }, WavError::Truncated},
    {"TruncatedPreamble", [] { return Cut(11); }, WavError::Truncated},
    {"TruncatedInFmtHeader", [] { return Cut(16); }, WavError::NoFormat},
    {"TruncatedInFmtBody", [] { return Cut(30); }, WavError::ChunkPastEnd},
    {"TruncatedBeforeData", [] { return Cut(36); }, WavError::NoData},
    {"TruncatedInDataHeader", [] { return Cut(40); }, WavError::NoData},
    {"TruncatedInData", [] { return Cut(63); }, WavError::DataPastEnd},
    {"BadRiff", [] { return With([](Bytes& b) { b[0] = 'X'; }); }, WavError::NotRiff},
    {"RifxBigEndian", [] { return With([](Bytes& b) { b[3] = 'X'; }); }, WavError::NotRiff},
    {"BadWave", [] { return With([](Bytes& b) { b[8] = 'A'; }); }, WavError::NotWave},
    {"NoFmt", [] { return With([](Bytes& b) { b[12] = 'F'; }); }, WavError::NoFormat},
    {"FmtTooShort", [] { return With([](Bytes& b) { PutLe32(b, kFmtSize, 14); }); },
     WavError::FormatTooShort},
    {"NonPcmFloat", [] { return With([](Bytes& b) { PutLe16(b, kFormatTag, 3); }); },
     WavError::NotPcm},
    {"NonPcmExtensible", [] { return With([](Bytes& b) { PutLe16(b, kFormatTag, 0xFFFE); }); },
     WavError::NotPcm},
    {"NoData", [] { return With([](Bytes& b) { b[kDataId] = 'D'; }); }, WavError::NoData},
    {"DataChunkPastEnd", [] { return With([](Bytes& b) { PutLe32(b, kDataSize, 22); }); },
     WavError::DataPastEnd},
    {"DataChunkSizeHuge", [] { return With([](Bytes& b) { PutLe32(b, kDataSize, 0xFFFFFFFF); }); },
     WavError::DataPastEnd},
    {"ZeroRate", [] { return With([](Bytes& b) { PutLe32(b, kRate, 0); }); }, WavError::ZeroRate},
    {"ZeroChannels", [] { return With([](Bytes& b) { PutLe16(b, kChannels, 0); }); },
     WavError::BadChannels},
    {"ThreeChannels",
     [] {
         return With([](Bytes& b) {
             PutLe16(b, kChannels, 3);
             // Block align follows the channel count, 3 x 2 bytes, so that the channel count is
             // the only thing to refuse.
             PutLe16(b, kBlockAlign, 6);
         });
     },
     WavError::BadChannels},
    {"TwentyFourBits",
     [] {
         return With([](Bytes& b) {
             PutLe16(b, kBits, 24);
             // One channel of 3 bytes keeps block align consistent, leaving the sample width as
             // the only fault.
             PutLe16(b, kBlockAlign, 3);
         });
     },
     WavError::BadBitsPerSample},
    {"BlockAlignInconsistent", [] { return With([](Bytes& b) { PutLe16(b, kBlockAlign, 4); }); },
     WavError::BadBlockAlign},
    {"EmptyData", [] { return With([](Bytes& b) { PutLe32(b, kDataSize, 0); }); },
     WavError::EmptyData},
    {"PartialFrame", [] { return With([](Bytes& b) { PutLe32(b, kDataSize, 19); }); },
     WavError::PartialFrame},
    // An odd-sized chunk is followed by a pad byte; without it the walk
    // lands one byte into the "data" header and reads garbage.
    {"OddChunkWithoutPadByte",
     [] {
         WavFields fields;
         Append(fields.before, "note", 3);
         // The body ends at 47, where "data" starts, but the walk skips a pad byte and reads its
         // next header at 48. That header's size comes from bytes 52 to 55, all zero, so the
         // header after it is read at 56, inside the samples, and its size of 0x3C79BB79 runs far
         // past the end.
         fields.before.insert(fields.before.end(), {'a', 'b', 'c'}); // pad byte missing
         return MakeWav(fields);
     },
     WavError::ChunkPastEnd},
    {"ChunkSizeOverflow", [] { return ExtraChunkBeforeData("LIST", 0xFFFFFFFF, 4); },
     WavError::ChunkPastEnd},
    {"ChunkSizeOverflowWithPad", [] { return ExtraChunkBeforeData("LIST", 0xFFFFFFF7, 4); },
     WavError::ChunkPastEnd},
    {"FmtSizeHuge", [] { return With([](Bytes& b) { PutLe32(b, kFmtSize, 0xFFFFFFF0); }); },
     WavError::ChunkPastEnd},
    // Well formed, but longer than the player loops.
    {"OneFrameTooLong", [] { return Silence(1, 8, kMaxLoopFrames + 1); }, WavError::TooLong},
    {"StereoOneFrameTooLong", [] { return Silence(2, 16, kMaxLoopFrames + 1); }, WavError::TooLong},
};

class MalformedImage : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedImage, IsRefusedWithoutReadingPastTheEnd)
{
    const Bytes image = GetParam().make();
    // An exact-size heap copy: AddressSanitizer (or valgrind) flags any
    // read past `size`.
    std::vector<unsigned char> exact(image.begin(), image.end());
    WavInfo info;
    // The empty case passes an explicit null pointer, since data() of an empty vector may or may
    // not be null. The parser has to decide by size before it reads anything.
    EXPECT_EQ(ParseWav(exact.empty() ? nullptr : exact.data(), exact.size(), info),
              GetParam().expected)
        << Describe(GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MalformedImage, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// The sample lists may be shorter than the image: only the listed leading samples are compared. An
// empty right list also states that decoding must leave the right channel empty.
struct WellFormed {
    const char* name;
    std::function<Bytes()> make;
    std::uint16_t channels;
    std::uint16_t bits;
    std::size_t frames;
    std::vector<double> left;  // first decoded samples
    std::vector<double> right; // empty for mono
};

const WellFormed kWellFormed[] = {
    {"Mono16", [] { return Canonical(); }, 1, 16, 10, {0.0, 19260 / 32768.0, 31163 / 32768.0}, {}},
    {"Mono8",
     [] {
         WavFields fields;
         fields.bits = 8;
         // 8-bit samples decode as (value - 128) / 128, so 255 gives 127/128, 0 gives -1 and 192
         // gives 0.5. Full scale is reached on the negative side only.
         fields.samples = {128, 255, 0, 192};
         return MakeWav(fields);
     },
     1, 8, 4, {0.0, 127 / 128.0, -1.0, 0.5}, {}},
    {"Stereo16",
     [] {
         WavFields fields;
         fields.channels = 2;
         // Interleaved as left, right, left, right: the first frame is (100, -100), the second
         // (32767, -32768). Swapped channels would show up in both frames.
         fields.samples = {100, -100, 32767, -32768};
         return MakeWav(fields);
     },
     2, 16, 2, {100 / 32768.0, 32767 / 32768.0}, {-100 / 32768.0, -1.0}},
    {"Stereo8",
     [] {
         WavFields fields;
         fields.channels = 2;
         fields.bits = 8;
         fields.samples = {0, 255, 128, 64};
         return MakeWav(fields);
     },
     2, 8, 2, {-1.0, 0.0}, {127 / 128.0, -0.5}},
    {"ExtraChunkBeforeData",
     [] {
         WavFields fields;
         Append(fields.before, "LIST", 4);
         fields.before.insert(fields.before.end(), {'I', 'N', 'F', 'O'});
         return MakeWav(fields);
     },
     1, 16, 10, {0.0, 19260 / 32768.0}, {}},
    {"OddChunkWithPadByte",
     [] {
         WavFields fields;
         Append(fields.before, "note", 3);
         // The chunk size stays 3 although four bytes follow, because the pad byte isn't counted
         // in it.
         fields.before.insert(fields.before.end(), {'a', 'b', 'c', 0});
         return MakeWav(fields);
     },
     1, 16, 10, {0.0, 19260 / 32768.0}, {}},
    {"LongFmtChunk",
     [] {
         Bytes b = Canonical();
         // An 18-byte fmt chunk (cbSize = 0) as many writers emit.
         PutLe32(b, kFmtSize, 18);
         // The extra two bytes go in at 36, the end of the 16-byte fmt body, and push the data
         // chunk to 38. A parser that assumed the canonical offsets would miss it.
         b.insert(b.begin() + 36, {0, 0});
         PutLe32(b, 4, std::uint32_t(b.size() - 8));
         return b;
     },
     1, 16, 10, {0.0, 19260 / 32768.0}, {}},
    {"TrailingBytesAfterData",
     [] {
         Bytes b = Canonical();
         // The RIFF size isn't updated, so these five bytes lie outside the declared length. They
         // are also too few for another chunk header, and the parse must still succeed.
         b.insert(b.end(), {'j', 'u', 'n', 'k', 1});
         return b;
     },
     1, 16, 10, {0.0}, {}},
    // The longest loop taken, in as many bytes as it can have.
    {"LongestStereo16", [] { return Silence(2, 16, kMaxLoopFrames); }, 2, 16, kMaxLoopFrames, {0.0}, {0.0}},
    {"DataWithoutFinalPadByte",
     [] {
         WavFields fields;
         fields.bits = 8;
         // Three one-byte samples give a data chunk of odd size at the very end of the image. The
         // pad byte is missing there, and that must not count as data past the end.
         fields.samples = {128, 255, 0};
         return MakeWav(fields);
     },
     1, 8, 3, {0.0, 127 / 128.0, -1.0}, {}},
};

class WellFormedImage : public ::testing::TestWithParam<WellFormed> {};

TEST_P(WellFormedImage, ParsesAndDecodes)
{
    const WellFormed& row = GetParam();
    const Bytes image = row.make();
    WavInfo info;
    // Stops the row on failure, because DecodeFrames would otherwise run on a WavInfo that no
    // successful parse has filled.
    ASSERT_EQ(ParseWav(image.data(), image.size(), info), WavError::None);
    EXPECT_EQ(info.channels, row.channels);
    EXPECT_EQ(info.bitsPerSample, row.bits);
    EXPECT_EQ(info.frames, row.frames);
    std::vector<double> left, right;
    DecodeFrames(image.data(), info, left, right);
    // The lengths are asserted before the loops below index into the vectors.
    ASSERT_EQ(left.size(), row.frames);
    ASSERT_EQ(right.size(), row.right.empty() ? 0 : row.frames);
    for (std::size_t i = 0; i < row.left.size(); ++i)
        EXPECT_DOUBLE_EQ(left[i], row.left[i]) << "left " << i;
    for (std::size_t i = 0; i < row.right.size(); ++i)
        EXPECT_DOUBLE_EQ(right[i], row.right[i]) << "right " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, WellFormedImage, ::testing::ValuesIn(kWellFormed),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a valid image is either refused or parses to frames that
// lie inside the prefix.
TEST(WavImage, EveryPrefixStaysInside)
{
    WavFields fields;
    // An odd size with its pad byte makes the cuts pass through a chunk body, the pad itself and
    // the header after it, which the canonical image can't offer.
    Append(fields.before, "note", 5);
    fields.before.insert(fields.before.end(), {1, 2, 3, 4, 5, 0});
    const Bytes full = MakeWav(fields);
    // Both ends count: size 0 is the empty block, and the last round parses the whole image.
    for (std::size_t size = 0; size <= full.size(); ++size) {
        // A separate allocation of just this length, so that a memory checker can notice a read
        // beyond the cut, which would go unseen inside the full image.
        std::vector<unsigned char> prefix(full.begin(), full.begin() + std::ptrdiff_t(size));
        WavInfo info;
        if (ParseWav(prefix.data(), size, info) == WavError::None) {
            EXPECT_LE(info.dataOffset + info.dataBytes, size) << size;
        }
    }
}

} // namespace
} // namespace loopsynth::test

namespace loopsynth::test {
namespace {

// Random corruption of valid images (fixed seed): whatever the bytes, a
// parse either fails or describes frames inside the block. Run under
// AddressSanitizer this also proves nothing is read past the end.
TEST(WavImage, RandomCorruptionsStayInside)
{
    // The engine's sequence is fixed by the C++ standard, and the code reduces it with % instead
    // of a library distribution, whose results may differ between implementations. A failing round
    // can therefore be repeated anywhere.
    std::mt19937 random(20240611);
    WavFields stereo;
    stereo.channels = 2;
    Bytes withChunk;
    {
        WavFields fields;
        Append(fields.before, "LIST", 5);
        fields.before.insert(fields.before.end(), {1, 2, 3, 4, 5, 0});
        withChunk = MakeWav(fields);
    }
    const Bytes seeds[] = {SineImage(10000), MakeWav(stereo), withChunk};
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        // Each round starts from a fresh copy, so damage doesn't build up over the rounds.
        Bytes image = seeds[i % 3];
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // Needs a non-empty image, since a modulo by zero is undefined. The break at the end
            // of this loop keeps that true after a cut to length 0.
            const std::size_t at = random() % image.size();
            switch (random() % 3) {
            case 0: image[at] = std::uint8_t(random()); break;
            case 1: image.resize(at); break;
            default: image[at] ^= std::uint8_t(1u << (random() % 8)); break;
            }
            if (image.empty())
                break;
        }
        std::vector<unsigned char> exact(image.begin(), image.end());
        WavInfo info;
        if (ParseWav(exact.data(), exact.size(), info) == WavError::None) {
            ++accepted;
            ASSERT_LE(info.dataOffset + info.dataBytes, exact.size());
            // Whole frames only: a remainder would mean that a partial frame got through.
            ASSERT_EQ(info.frames * info.blockAlign, info.dataBytes);
            std::vector<double> left, right;
            // The decoded values aren't looked at; the call is here so that its reads run under
            // the memory checker too.
            DecodeFrames(exact.data(), info, left, right);
        }
    }
    EXPECT_GT(accepted, 0); // some corruptions (sample bytes) stay valid
}

} // namespace
} // namespace loopsynth::test
