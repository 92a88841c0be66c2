// The winmm backend against a stand-in for winmm itself. mingw reaches an
// imported function through its __imp_ pointer; defining those pointers
// here makes the backend's unchanged object code call the stand-ins, so the
// exact arguments can be checked without a sound device (and without
// wine's mixer, which refuses the wave mapper as a level device).
#include "audio/uAudioControl.h"
#include "platform/Platform.h"
#include "platform/winmm/WinmmAudio.h"

#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The sound is kept as a bare pointer, so a test compares addresses; the bytes behind it are not
// copied.
struct PlayCall {
    LPCSTR sound;
    HMODULE module;
    DWORD flags;
};
struct LevelCall {
    HWAVEOUT device;
    DWORD word;
};

// State shared by the fakes and the tests: each call's arguments in order, the results to hand
// back, and one device word that a successful set changes and a successful get returns.
struct Winmm {
    std::vector<PlayCall> plays;
    std::vector<LevelCall> gets, sets;
    BOOL playResult = TRUE;
    MMRESULT getResult = MMSYSERR_NOERROR;
    MMRESULT setResult = MMSYSERR_NOERROR;
    DWORD word = 0;
} winmm;

BOOL WINAPI FakePlaySoundA(LPCSTR sound, HMODULE module, DWORD flags)
{
    winmm.plays.push_back({sound, module, flags});
    return winmm.playResult;
}

MMRESULT WINAPI FakeWaveOutGetVolume(HWAVEOUT device, LPDWORD word)
{
    // A get has no input word, so 0 only fills the field; the device is what the tests look at.
    winmm.gets.push_back({device, 0});
    // On failure the output is left alone, which lets a test see what the backend does with its
    // own output when the read is refused.
    if (winmm.getResult == MMSYSERR_NOERROR)
        *word = winmm.word;
    return winmm.getResult;
}

MMRESULT WINAPI FakeWaveOutSetVolume(HWAVEOUT device, DWORD word)
{
    winmm.sets.push_back({device, word});
    // A refused write is still recorded above, but leaves the device word as it was.
    if (winmm.setResult == MMSYSERR_NOERROR)
        winmm.word = word;
    return winmm.setResult;
}

} // namespace

extern "C" {
// C linkage keeps the symbol names as the object code refers to them, and decltype carries the
// WINAPI calling convention into the pointer type.
decltype(&FakePlaySoundA) __imp_PlaySoundA = &FakePlaySoundA;
decltype(&FakeWaveOutGetVolume) __imp_waveOutGetVolume = &FakeWaveOutGetVolume;
decltype(&FakeWaveOutSetVolume) __imp_waveOutSetVolume = &FakeWaveOutSetVolume;
}

namespace {

// The device handle the API documents for "the wave mapper".
const HWAVEOUT kMapper = reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(0xFFFFFFFFu));

struct Backend : testing::Test {
    // The record is a global that outlives each fixture, so calls and results left by one test
    // would otherwise leak into the next.
    Backend() { winmm = Winmm{}; }
    platform::winmm::PlaySoundPlayer player;
    platform::winmm::WaveMapperLevel level;
};

struct PlayCase {
    const char* name;
    BOOL result;
    bool expected;
};

class Playing : public Backend, public testing::WithParamInterface<PlayCase> {};

TEST_P(Playing, LoopsTheImageFromMemoryAsynchronously)
{
    winmm.playResult = GetParam().result;
    // The fake never reads the image, so four letters followed by zeroes are enough; only the
    // address matters.
    const unsigned char image[64] = {'R', 'I', 'F', 'F'};
    EXPECT_EQ(player.PlayLoop(image, sizeof image), GetParam().expected);
    ASSERT_EQ(winmm.plays.size(), 1u);
    EXPECT_EQ(winmm.plays[0].sound, reinterpret_cast<LPCSTR>(image));
    EXPECT_EQ(winmm.plays[0].module, nullptr);
    // The literal pins the value itself, 8 + 4 + 1; the next line ties it to the named flags.
    EXPECT_EQ(winmm.plays[0].flags, DWORD{13});
    EXPECT_EQ(winmm.plays[0].flags, DWORD{SND_MEMORY | SND_LOOP | SND_ASYNC});
}

// The case name becomes the test's suffix, so it has to be unique within the suite and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Results, Playing,
                         testing::Values(PlayCase{"Accepted", TRUE, true},
                                         PlayCase{"Refused", FALSE, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Backend, StopIsTheNullSound)
{
    player.Stop();
    ASSERT_EQ(winmm.plays.size(), 1u);
    EXPECT_EQ(winmm.plays[0].sound, nullptr);
    EXPECT_EQ(winmm.plays[0].module, nullptr);
    EXPECT_EQ(winmm.plays[0].flags, DWORD{0});
}

struct LevelCase {
    const char* name;
    MMRESULT result;
    bool expected;
};

class Levels : public Backend, public testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, ReadTheWaveMapperWord)
{
    winmm.getResult = GetParam().result;
    winmm.word = 0x12345678u;
    // A marker that differs from the device word: after a refused read it must still be there,
    // which shows that the output was not touched.
    std::uint32_t word = 0xDEADBEEFu;
    EXPECT_EQ(level.GetVolume(word), GetParam().expected);
    EXPECT_EQ(word, GetParam().expected ? 0x12345678u : 0xDEADBEEFu);
    ASSERT_EQ(winmm.gets.size(), 1u);
    EXPECT_EQ(winmm.gets[0].device, kMapper);
}

TEST_P(Levels, WriteTheWaveMapperWord)
{
    winmm.setResult = GetParam().result;
    EXPECT_EQ(level.SetVolume(0x199A199Au), GetParam().expected);
    // The fake records the call before it answers, so this holds for the refused cases too, and a
    // retry would show up as a second entry.
    ASSERT_EQ(winmm.sets.size(), 1u);
    EXPECT_EQ(winmm.sets[0].device, kMapper);
    EXPECT_EQ(winmm.sets[0].word, DWORD{0x199A199Au});
}

// One success and three different errors: every code here other than MMSYSERR_NOERROR has to come
// back as false.
INSTANTIATE_TEST_SUITE_P(Results, Levels,
                         testing::Values(LevelCase{"NoError", MMSYSERR_NOERROR, true},
                                         LevelCase{"BadDevice", MMSYSERR_BADDEVICEID, false},
                                         LevelCase{"NotSupported", MMSYSERR_NOTSUPPORTED, false},
                                         LevelCase{"InvalidHandle", MMSYSERR_INVALHANDLE, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChannelCase {
    const char* name;
    bool readable;
    bool left;
    std::uint16_t level;
    // The device word before the call: the left level is its low 16 bits, the right level its high
    // 16 bits.
    DWORD before;
    DWORD written;
};

class Channels : public Backend, public testing::WithParamInterface<ChannelCase> {};

// Goes through uAudioControl down to the fakes, so it covers both the merging of one channel into
// the shared word and the backend's calls.
TEST_P(Channels, ReachTheMapperAsOneWord)
{
    const ChannelCase& c = GetParam();
    winmm.word = c.before;
    // The old word then cannot be merged, and the expected result carries the new level in both
    // halves.
    if (!c.readable)
        winmm.getResult = MMSYSERR_NOTSUPPORTED;
    if (c.left)
        uAudioControl::SetLeftVolume(level, c.level);
    else
        uAudioControl::SetRightVolume(level, c.level);
    ASSERT_EQ(winmm.sets.size(), 1u);
    EXPECT_EQ(winmm.sets[0].word, c.written);
    EXPECT_EQ(winmm.sets[0].device, kMapper);
}

// The second case starts from the word the first one writes: left 0x199A turns 0xFFFFFFFF into
// 0xFFFF199A, then right 0x199A turns that into 0x199A199A. In the unreadable case nothing of
// 0x12345678 survives, and level 0x0001 gives 0x00010001.
INSTANTIATE_TEST_SUITE_P(
    Words, Channels,
    testing::Values(ChannelCase{"LeftKeepsRight", true, true, 0x199A, 0xFFFFFFFFu, 0xFFFF199Au},
                    ChannelCase{"RightKeepsLeft", true, false, 0x199A, 0xFFFF199Au, 0x199A199Au},
                    ChannelCase{"LeftUnreadableSetsBoth", false, true, 0x0001, 0x12345678u, 0x00010001u},
                    ChannelCase{"RightFull", true, false, 0xFFFF, 0x0000199Au, 0xFFFF199Au}),
    [](const auto& info) { return std::string(info.param.name); });

// A pointer dynamic_cast yields null for an object of another type as well as for an empty
// pointer, so each check covers both that the service exists and that it is the winmm one.
TEST(AudioServices, AreTheWinmmPlayerAndTheWaveMapper)
{
    const platform::AudioServices services = platform::winmm::CreateServices();
    EXPECT_NE(dynamic_cast<platform::winmm::PlaySoundPlayer*>(services.player.get()), nullptr);
    EXPECT_NE(dynamic_cast<platform::winmm::WaveMapperLevel*>(services.level.get()), nullptr);
}

} // namespace
