// The window's wave image under arbitrary sequences of header preparation,
// retuning, rewriting and stream states. Once written, the image stays 64
// bytes, its byte rate stays twice its rate, and a rewrite never touches
// the samples.
#include "audio/uAudioControl.h"
#include "synth/WavImage.h"
#include "tone/TMemoryStream.h"
#include "tone/TonePlayer.h"
#include "tone/WaveTables.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using uAudioControl::TWaveHeader;

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "fuzz_header_rewrite: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

void Check(bool ok, const char* what, long long a = 0, long long b = 0)
{
    if (!ok)
        Fail(what, a, b);
}

std::vector<std::uint8_t> Bytes(const TWaveHeader& header)
{
    std::vector<std::uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// What the stream should hold, kept independently of TMemoryStream.
struct Model {
    std::vector<std::uint8_t> bytes;
    // The image as the window writes it: header then the ten samples.
    bool image = false;
    // The header in the stream came from PrepareHeader (and retuning).
    bool prepared = false;
    std::vector<std::uint8_t> samples; // the 20 sample bytes, little-endian

    // A header rewrite: the first 44 bytes become the header's, the rest
    // stays (and a shorter stream grows to 44).
    void OverwriteHeader(const TWaveHeader& header)
    {
        const std::vector<std::uint8_t> h = Bytes(header);
        if (bytes.size() < 44)
            bytes.resize(44);
        std::memcpy(bytes.data(), h.data(), 44);
    }
};

void CheckStream(const tone::TMemoryStream& stream, const Model& model)
{
    Check(stream.Size() == model.bytes.size(), "stream size", (long long)stream.Size(),
          (long long)model.bytes.size());
    Check(stream.Size() == 0 || std::memcmp(stream.Memory(), model.bytes.data(), stream.Size()) == 0,
          "stream contents");
    if (!model.image)
        return;
    Check(stream.Size() == 64, "image is not 64 bytes", (long long)stream.Size());
    Check(std::memcmp(stream.Memory() + 44, model.samples.data(), 20) == 0, "samples changed");
}

// A header made by PrepareHeader (and retuned since) in a 64-byte image:
// the player must read exactly its rate and the ten frames.
void CheckPlayable(const tone::TMemoryStream& stream)
{
    const std::uint8_t* p = stream.Memory();
    const std::uint32_t rate = Le32(p + 24);
    Check(Le32(p + 28) == 2 * rate, "byte rate is not twice the rate", Le32(p + 28), rate);
    loopsynth::WavInfo info;
    const loopsynth::WavError error = loopsynth::ParseWav(p, stream.Size(), info);
    if (rate == 0) {
        Check(error == loopsynth::WavError::ZeroRate, "zero rate accepted", int(error));
        return;
    }
    Check(error == loopsynth::WavError::None, "image refused", int(error));
    Check(info.sampleRate == rate, "rate read back", info.sampleRate, rate);
    Check(info.frames == 10 && info.channels == 1 && info.bitsPerSample == 16, "layout",
          (long long)info.frames);
}

void CheckPrepared(const TWaveHeader& h, std::uint32_t rate)
{
    Check(std::memcmp(h.RiffId.data(), "RIFF", 4) == 0 && std::memcmp(h.WaveId.data(), "WAVE", 4) == 0 &&
              std::memcmp(h.FmtId.data(), "fmt ", 4) == 0 && std::memcmp(h.DataId.data(), "data", 4) == 0,
          "chunk ids");
    Check(h.RiffSize == 56u && h.FmtSize == 16u && h.DataSize == 20u, "sizes");
    Check(h.FormatTag == 1 && h.Channels == 1 && h.BlockAlign == 2 && h.BitsPerSample == 16,
          "format fields");
    Check(h.SampleRate == rate, "prepared rate", h.SampleRate, rate);
    Check(h.ByteRate == std::uint32_t(2u * rate), "prepared byte rate", h.ByteRate, rate);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    tone::TMemoryStream stream;
    TWaveHeader header{};
    bool prepared = false; // header came from PrepareHeader
    Model model;

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: { // a new table at a slider position
            const int position = in.ConsumeIntegral<int>();
            tone::PrepareHeader(header, position);
            CheckPrepared(header, std::uint32_t(position) * 10u);
            prepared = true;
            break;
        }
        case 1: { // any frequency, in or far outside the slider's range
            const int frequency = in.ConsumeIntegral<int>();
            const std::vector<std::uint8_t> before = Bytes(header);
            tone::SetHeaderFrequency(header, frequency);
            const std::vector<std::uint8_t> after = Bytes(header);
            Check(header.SampleRate == std::uint32_t(frequency) * 10u, "rate", header.SampleRate,
                  frequency);
            Check(header.ByteRate == 2u * header.SampleRate, "byte rate", header.ByteRate,
                  header.SampleRate);
            // Only the two rate fields (bytes 24 .. 31) may change.
            Check(std::memcmp(before.data(), after.data(), 24) == 0 &&
                      std::memcmp(before.data() + 32, after.data() + 32, 12) == 0,
                  "fields beside the rates changed");
            break;
        }
        case 2: { // the slider's own path: position -> frequency -> header
            const int position = in.ConsumeIntegral<int>();
            const int frequency = tone::FrequencyForPosition(position);
            if (position >= tone::kMinPosition && position <= tone::kMaxPosition) {
                Check(frequency >= 46 && frequency <= 24264, "frequency range", position, frequency);
                if (position < tone::kMaxPosition)
                    Check(frequency <= tone::FrequencyForPosition(position + 1), "not monotonic",
                          position);
            }
            tone::SetHeaderFrequency(header, frequency);
            tone::RewriteHeader(stream, header);
            model.OverwriteHeader(header);
            model.prepared = prepared;
            break;
        }
        case 3: { // a table: one of the window's or arbitrary samples
            tone::TSampleTable samples{};
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: samples = tone::SineTable(); break;
            case 1: samples = tone::SawToothTable(); break;
            case 2: samples = tone::SquareTable(); break;
            default:
                for (auto& s : samples)
                    s = in.ConsumeIntegral<std::int16_t>();
            }
            tone::WriteWaveImage(stream, header, samples);
            model.bytes = Bytes(header);
            model.samples.clear();
            for (std::int16_t s : samples) {
                model.samples.push_back(std::uint8_t(std::uint16_t(s)));
                model.samples.push_back(std::uint8_t(std::uint16_t(s) >> 8));
            }
            model.bytes.insert(model.bytes.end(), model.samples.begin(), model.samples.end());
            model.image = true;
            model.prepared = prepared;
            break;
        }
        case 4: { // rewrite from wherever the stream's position was left
            tone::RewriteHeader(stream, header);
            Check(stream.Position() == 44, "position after rewrite", (long long)stream.Position());
            model.OverwriteHeader(header);
            model.prepared = prepared;
            break;
        }
        case 5:
            stream.SetPosition(in.ConsumeIntegralInRange<std::size_t>(0, 200));
            break;
        case 6: { // a stream state the window never makes: stray bytes anywhere
            const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, 200);
            const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(
                in.ConsumeIntegralInRange<std::size_t>(0, 80));
            stream.SetPosition(at);
            stream.Write(bytes.data(), bytes.size());
            if (!bytes.empty()) {
                if (model.bytes.size() < at + bytes.size())
                    model.bytes.resize(at + bytes.size());
                std::memcpy(model.bytes.data() + at, bytes.data(), bytes.size());
                model.image = false;
            }
            break;
        }
        default:
            stream.Clear();
            Check(stream.Position() == 0, "position after clear");
            model = Model{};
            break;
        }
        CheckStream(stream, model);
        if (model.image && model.prepared)
            CheckPlayable(stream);
    }
    return 0;
}
