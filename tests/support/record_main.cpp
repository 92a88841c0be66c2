// Records a sink's monitor for the tests, in a process of its own, and
// writes it to stdout as interleaved float32 stereo. libpulse recycles its
// packets and tag structures through free lists that every client in a
// process shares, ordered by atomics the thread sanitizer cannot see; with
// the recordings here, the player is the only libpulse client in a test's
// process, as it is in the program, and the sanitizer judges its threads
// without exemptions.
//
// Usage: tessamor_test_record SERVER SOURCE RATE FRAMES DROP
// Reads and drops DROP frames first, then writes FRAMES. Exit status 0:
// all of them; 3: the source went first (what came before is written);
// 1: no recording (the reason on stderr).
#include "tests/support/pulse_streams.h"

#include <pulse/error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SERVER SOURCE RATE FRAMES DROP\n", argv[0]);
        return 1;
    }
    const std::string server = argv[1], source = argv[2];
    const unsigned rate = unsigned(std::strtoul(argv[3], nullptr, 10));
    const std::size_t frames = std::strtoull(argv[4], nullptr, 10);
    std::size_t drop = std::strtoull(argv[5], nullptr, 10);
    int err = 0;
    const auto stream = tessamor::testing::OpenRecording(server, "tessamor-test", source, rate, 10000, err);
    if (stream == nullptr) {
        std::fprintf(stderr, "record: %s\n", pa_strerror(err));
        return 1;
    }
    std::vector<float> chunk(2 * std::max(1u, rate / 100));
    const std::size_t chunkFrames = chunk.size() / 2;
    while (drop != 0) {
        const std::size_t n = std::min(drop, chunkFrames);
        if (!stream->Read(chunk.data(), n * 2 * sizeof(float), err)) {
            std::fprintf(stderr, "record: %s\n", pa_strerror(err));
            return 1;
        }
        drop -= n;
    }
    for (std::size_t left = frames; left != 0;) {
        const std::size_t n = std::min(left, chunkFrames);
        std::size_t got = 0;
        const bool ok = stream->Read(chunk.data(), n * 2 * sizeof(float), err, &got);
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
