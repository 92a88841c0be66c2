// Keeps a sink of the tests' sound server rendering in short blocks, in a
// process of its own (like the recordings, see record_main.cpp): a silent
// playback stream asking for 10 ms of latency. A null sink with no such
// client renders two seconds at a time and sleeps in between, so a stream
// or a recording that comes to it waits up to two seconds for its first
// audio.
//
// The stream is pinned to its sink. Left movable (as pacat's stream is),
// PulseAudio moves it with the other streams whenever the default sink
// changes, and the sink it left falls back to two-second blocks just as a
// test's stream is on its way there.
//
// Usage: tessamor_test_pace SERVER SINK RATE NAME
// Plays until it is ended, as client NAME, in float32 stereo at RATE. Exit
// status 1: no stream (the reason on stderr); 3: the stream went (the sink
// was removed or the server stopped).
#include "tests/support/pulse_streams.h"

#include <pulse/error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SERVER SINK RATE NAME\n", argv[0]);
        return 1;
    }
    const std::string server = argv[1], sink = argv[2];
    const unsigned rate = unsigned(std::strtoul(argv[3], nullptr, 10));
    const pa_sample_spec format = tessamor::testing::Float32Stereo(rate);
    int err = 0;
    const auto stream =
        tessamor::testing::PinnedStream::Open(server, argv[4], sink, tessamor::testing::PinnedStream::Direction::Playback,
                                              format, tessamor::testing::PlaybackBuffer(format, 10000), err);
    if (stream == nullptr) {
        std::fprintf(stderr, "pace: %s\n", pa_strerror(err));
        return 1;
    }
    const std::vector<float> silence(2 * std::max(1u, rate / 200)); // 5 ms
    while (stream->Write(silence.data(), silence.size() * sizeof(float), err)) {
    }
    std::fprintf(stderr, "pace: %s\n", pa_strerror(err));
    return 3;
}
