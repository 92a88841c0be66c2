/*
 * Turns slider positions into frequencies and keeps a looping wave image in step with them. The
 * image is one header and one period of samples; a change of pitch rewrites only the header, since
 * the pitch follows from how fast the same ten samples are played. ReleaseImage belongs before
 * either kind of write, because some players read the stream's memory while they play.
 */
#include "tone/TonePlayer.h"

#include <cmath>
#include <cstdio>

namespace tone {

namespace {

// Multiplies together the squares that match the exponent's set bits: 5 is binary 101, so base
// times base^4. An exponent of 0 or less gives 1.
long double PowerBySquaring(long double base, int exponent)
{
    long double result = 1.0L;
    while (exponent > 0) {
        if (exponent & 1)
            result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

} // namespace

int FrequencyForPosition(int position)
{
    // Position 100 gives about 1.106, rounded to 1, so 46 Hz; position 10000 gives 24264 Hz.
    constexpr long double kBase = 1.00101L;
    // llrint rounds halves to the even neighbour in the default mode.
    return static_cast<int>(std::llrint(PowerBySquaring(kBase, position))) + 45;
}

std::string FrequencyText(int frequency)
{
    char text[32];
    std::snprintf(text, sizeof text, "%5d Hz", frequency);
    return text;
}

void PrepareHeader(uAudioControl::TWaveHeader& header, int position)
{
    uAudioControl::InitWaveHeader(header);
    // The position stands in for the frequency until SetHeaderFrequency replaces both rates.
    header.SampleRate = static_cast<std::uint32_t>(position) * kSamplesPerPeriod;
    header.DataSize = sizeof(TSampleTable);
    header.ByteRate = header.SampleRate * header.BlockAlign;
    // The RIFF size leaves out the first 8 bytes of the 44-byte header: 20 + 36 = 56.
    header.RiffSize = header.DataSize + 36;
}

void SetHeaderFrequency(uAudioControl::TWaveHeader& header, int frequency)
{
    header.SampleRate = SampleRateForFrequency(frequency);
    header.ByteRate = 2 * header.SampleRate;
}

void WriteWaveImage(TMemoryStream& stream, const uAudioControl::TWaveHeader& header,
                    const TSampleTable& samples)
{
    stream.Clear();
    stream.Write(&header, sizeof header);
    const auto bytes = TableBytes(samples);
    stream.Write(bytes.data(), bytes.size());
}

void RewriteHeader(TMemoryStream& stream, const uAudioControl::TWaveHeader& header)
{
    // Without the seek the header would land wherever the last write ended, not over the old one.
    stream.SetPosition(0);
    stream.Write(&header, sizeof header);
}

bool StartPlayback(platform::SoundPlayer& player, const TMemoryStream& stream)
{
    return player.PlayLoop(stream.Memory(), stream.Size());
}

void StopPlayback(platform::SoundPlayer& player)
{
    player.Stop();
}

void ReleaseImage(platform::SoundPlayer& player)
{
    if (player.ReadsImageWhilePlaying())
        player.Stop();
}

} // namespace tone
