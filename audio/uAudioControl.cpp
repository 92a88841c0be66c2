#include "audio/uAudioControl.h"

namespace uAudioControl {

void InitWaveHeader(TWaveHeader& header)
{
    header.RiffId = {'R', 'I', 'F', 'F'};
    header.WaveId = {'W', 'A', 'V', 'E'};
    header.FmtId = {'f', 'm', 't', ' '};
    header.FmtSize = 16;
    header.FormatTag = WAVE_FORMAT_PCM;
    header.Channels = 1;
    header.BlockAlign = 2;
    header.BitsPerSample = 16;
    header.DataId = {'d', 'a', 't', 'a'};
}

namespace {

// When the device cannot tell its current level, the other channel takes the
// same level as this one: a guessed value for it would be arbitrary, and
// keeping both alike is what every caller here asks for anyway.
std::uint32_t CurrentWord(platform::WaveOutLevel& device, std::uint16_t level)
{
    std::uint32_t word = 0;
    if (!device.GetVolume(word))
        word = (std::uint32_t{level} << 16) | level;
    return word;
}

} // namespace

void SetLeftVolume(platform::WaveOutLevel& device, std::uint16_t level)
{
    const std::uint32_t word = CurrentWord(device, level);
    device.SetVolume((word & 0xFFFF0000u) | level);
}

void SetRightVolume(platform::WaveOutLevel& device, std::uint16_t level)
{
    const std::uint32_t word = CurrentWord(device, level);
    device.SetVolume((std::uint32_t{level} << 16) | (word & 0xFFFFu));
}

} // namespace uAudioControl
