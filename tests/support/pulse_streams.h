#pragma once
#include <pulse/def.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <cstddef>
#include <memory>
#include <string>

struct pa_mainloop;
struct pa_context;
struct pa_stream;

// The streams the tests and benchmarks open on a sound server themselves
// (recordings of a sink's monitor, the fixture's pacer): float32 stereo,
// the format of the fixture's sinks and of what the player renders, so
// that the server converts nothing between them.
namespace tessamor::testing {

pa_sample_spec Float32Stereo(unsigned rate);

// All left to the server but what sets the latency: how much a playback
// stream keeps queued.
pa_buffer_attr PlaybackBuffer(const pa_sample_spec& format, pa_usec_t target);

struct SimpleStreamFree {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimpleStream = std::unique_ptr<pa_simple, SimpleStreamFree>;

// A blocking stream on one device that stays there: neither server moves
// it when the default changes (PipeWire's moves a recording of a monitor
// to the new default's unless told not to), so what it records or plays
// is that device's and no other's. When the device goes, so does the
// stream: a read then returns what came before.
class PinnedStream {
public:
    enum class Direction { Record, Playback };
    // Null with `error` (a libpulse code) set if it could not be opened.
    static std::unique_ptr<PinnedStream> Open(const std::string& server, const char* application,
                                              const std::string& device, Direction direction,
                                              const pa_sample_spec& format, const pa_buffer_attr& attr,
                                              int& error, const pa_channel_map* map = nullptr);
    ~PinnedStream();
    PinnedStream(const PinnedStream&) = delete;
    PinnedStream& operator=(const PinnedStream&) = delete;

    // Blocks until `bytes` are read (a hole in the recording reads as
    // silence); false with `error` set if the stream ended first, `got`
    // then saying how much was read.
    bool Read(void* data, std::size_t bytes, int& error, std::size_t* got = nullptr);
    // Blocks until the server took `bytes`; false with `error` set if the
    // stream ended first.
    bool Write(const void* data, std::size_t bytes, int& error);

private:
    PinnedStream();
    // Runs the loop once (waiting); false with `error` set if the stream
    // or its connection failed.
    bool Iterate(int& error);

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    const char* fragment_ = nullptr; // the peeked fragment being read
    std::size_t fragmentLeft_ = 0;
    bool hole_ = false;
};

// A recording of `source` (a sink's monitor) on `server` at `rate`, pinned
// there, all left to the server but how much it delivers at a time
// (`fragment`, which sets its latency); null with `error` set if it failed.
// `channelMap` (pactl's spelling, e.g. "mono" or "front-left,front-right,
// front-center"; empty: stereo) is the recording's layout: a sink's own,
// so that the server remixes nothing and each channel is the sink's.
std::unique_ptr<PinnedStream> OpenRecording(const std::string& server, const char* application,
                                            const std::string& source, unsigned rate, pa_usec_t fragment,
                                            int& error, const std::string& channelMap = {});

} // namespace tessamor::testing
