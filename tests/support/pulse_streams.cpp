#include "tests/support/pulse_streams.h"

#include <cstdint>

namespace tessamor::testing {

pa_sample_spec Float32Stereo(unsigned rate)
{
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = rate;
    format.channels = 2;
    return format;
}

namespace {

pa_buffer_attr ServerChosen()
{
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = std::uint32_t(-1);
    return attr;
}

pa_buffer_attr RecordingBuffer(const pa_sample_spec& format, pa_usec_t fragment)
{
    pa_buffer_attr attr = ServerChosen();
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(fragment, &format));
    return attr;
}

} // namespace

pa_buffer_attr PlaybackBuffer(const pa_sample_spec& format, pa_usec_t target)
{
    pa_buffer_attr attr = ServerChosen();
    attr.tlength = std::uint32_t(pa_usec_to_bytes(target, &format));
    return attr;
}

SimpleStream OpenRecording(const std::string& server, const char* application, const std::string& source,
                           unsigned rate, pa_usec_t fragment, int& error)
{
    const pa_sample_spec format = Float32Stereo(rate);
    const pa_buffer_attr attr = RecordingBuffer(format, fragment);
    return SimpleStream(pa_simple_new(server.c_str(), application, PA_STREAM_RECORD, source.c_str(), "monitor",
                                      &format, nullptr, &attr, &error));
}

} // namespace tessamor::testing
