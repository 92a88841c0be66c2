#pragma once
#include <pulse/def.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <memory>
#include <string>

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

// A recording of `source` (a sink's monitor) on `server` at `rate`, all
// left to the server but how much it delivers at a time (`fragment`,
// which sets its latency); null with `error` set if it failed.
SimpleStream OpenRecording(const std::string& server, const char* application, const std::string& source,
                           unsigned rate, pa_usec_t fragment, int& error);

} // namespace tessamor::testing
