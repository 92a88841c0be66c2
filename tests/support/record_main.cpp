// Records a sink's monitor for the tests, in a process of its own, and
// writes it to stdout as interleaved float32 stereo. libpulse recycles its
// packets and tag structures through free lists that every client in a
// process shares, ordered by atomics the thread sanitizer cannot see; with
// the recordings here, the player is the only libpulse client in a test's
// process, as it is in the program, and the sanitizer judges its threads
// without exemptions.
//
// Usage: tessamor_test_record SERVER SOURCE RATE FRAMES DROP [CHANNEL_MAP]
// Reads and drops DROP frames first, then writes FRAMES (of the channels
// CHANNEL_MAP names, in pactl's spelling; stereo without it). Exit status 0:
// all of them; 3: the source went first (what came before is written);
// 1: no recording (the reason on stderr).
#include "tests/support/pulse_streams.h"

#include <pulse/channelmap.h>
#include <pulse/error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s SERVER SOURCE RATE FRAMES DROP [CHANNEL_MAP]\n", argv[0]);
        return 1;
    }
    const std::string server = argv[1], source = argv[2];
    const unsigned rate = unsigned(std::strtoul(argv[3], nullptr, 10));
    const std::size_t frames = std::strtoull(argv[4], nullptr, 10);
    std::size_t drop = std::strtoull(argv[5], nullptr, 10);
    int err = 0;
    const std::string channelMap = argc == 7 ? argv[6] : "";
    const auto stream =
        tessamor::testing::OpenRecording(server, "tessamor-test", source, rate, 10000, err, channelMap);
    if (stream == nullptr) {
        std::fprintf(stderr, "record: %s\n", pa_strerror(err));
        return 1;
    }
    pa_channel_map map{};
    const std::size_t channels =
        channelMap.empty() ? 2 : pa_channel_map_parse(&map, channelMap.c_str()) ? map.channels : 2;
    std::vector<float> chunk(channels * std::max(1u, rate / 100));
    const std::size_t chunkFrames = chunk.size() / channels;
    while (drop != 0) {
        const std::size_t n = std::min(drop, chunkFrames);
        if (!stream->Read(chunk.data(), n * channels * sizeof(float), err)) {
            std::fprintf(stderr, "record: %s\n", pa_strerror(err));
            return 1;
        }
        drop -= n;
    }
    for (std::size_t left = frames; left != 0;) {
        const std::size_t n = std::min(left, chunkFrames);
        std::size_t got = 0;
        const bool ok = stream->Read(chunk.data(), n * channels * sizeof(float), err, &got);
        std::fwrite(chunk.data(), 1, got, stdout);
        if (!ok) {
            std::fflush(stdout);
            std::fprintf(stderr, "record: %s\n", pa_strerror(err));
            return 3;
        }
        left -= n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
