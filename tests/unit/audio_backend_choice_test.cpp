/*
 * Runs the Linux and Windows backend choices through tables of settings and compares each result
 * with the expected backend. The Linux rows also pass a callback in place of the daemon query and
 * check whether it ran, so they fix the order of the decisions as well as their outcome. The
 * Windows choice takes just the forced name and has nothing to query.
 */
#include "platform/AudioBackendChoice.h"

#include <gtest/gtest.h>

namespace {

using platform::AudioBackend;
using platform::ChooseAudioBackend;

struct ChoiceRow {
    const char* name;
    const char* forced;      // TESSAMOR_AUDIO
    const char* pulseServer; // PULSE_SERVER
    bool answers;            // a PipeWire daemon answers
    AudioBackend expected;
    bool asks;               // whether the daemon is asked at all
};

class AudioBackendChoice : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(AudioBackendChoice, FollowsTheEnvironmentThenTheDaemon)
{
    const ChoiceRow& row = GetParam();
    bool asked = false;
    const AudioBackend chosen = ChooseAudioBackend(row.forced, row.pulseServer, [&] {
        // Records that the callback ran at all; its answer comes from the row, so no real daemon
        // is needed.
        asked = true;
        return row.answers;
    });
    EXPECT_EQ(chosen, row.expected);
    EXPECT_EQ(asked, row.asks) << "connecting to a daemon costs a round trip at every start";
}

// Rows that must not ask carry an answer that would mislead: PulseServerSetByHand has a daemon
// that answers and still expects Pulse, and ForcedPipeWireOverPulseServer has one that does not
// and still expects PipeWire. "alsa" falls through to the query, which fails, hence Pulse with
// asks true.
INSTANTIATE_TEST_SUITE_P(
    Rows, AudioBackendChoice,
    ::testing::Values(ChoiceRow{"PipeWireAnswers", nullptr, nullptr, true, AudioBackend::PipeWire, true},
                      ChoiceRow{"NoPipeWire", nullptr, nullptr, false, AudioBackend::Pulse, true},
                      ChoiceRow{"EmptyPulseServerIsUnset", nullptr, "", true, AudioBackend::PipeWire, true},
                      ChoiceRow{"PulseServerSetByHand", nullptr, "unix:/run/other/native", true, AudioBackend::Pulse,
                                false},
                      ChoiceRow{"ForcedPulse", "pulse", nullptr, true, AudioBackend::Pulse, false},
                      ChoiceRow{"ForcedPipeWireOverPulseServer", "pipewire", "unix:/x", false,
                                AudioBackend::PipeWire, false},
                      ChoiceRow{"UnknownForcingIsNoChoice", "alsa", nullptr, false, AudioBackend::Pulse, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct WindowsChoiceRow {
    const char* name;
    const char* forced; // TESSAMOR_AUDIO
    platform::WindowsAudioBackend expected;
};

class WindowsAudioBackendChoice : public ::testing::TestWithParam<WindowsChoiceRow> {};

TEST_P(WindowsAudioBackendChoice, IsTheAudioEngineUnlessWinmmIsAskedFor)
{
    EXPECT_EQ(platform::ChooseWindowsAudioBackend(GetParam().forced), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsAudioBackendChoice,
    ::testing::Values(WindowsChoiceRow{"Unset", nullptr, platform::WindowsAudioBackend::Wasapi},
                      WindowsChoiceRow{"Empty", "", platform::WindowsAudioBackend::Wasapi},
                      WindowsChoiceRow{"Winmm", "winmm", platform::WindowsAudioBackend::Winmm},
                      // Only the exact word: a Linux backend's name, or a
                      // near miss, plays through the engine as usual.
                      WindowsChoiceRow{"LinuxNameIsNoChoice", "pulse", platform::WindowsAudioBackend::Wasapi}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
