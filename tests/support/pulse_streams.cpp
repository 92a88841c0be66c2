/*
 * Blocking capture and playback through libpulse's asynchronous API, on one stream tied to a named
 * device. Open builds a main loop, a context and a stream in that order and returns once the
 * stream is ready; Read and Write then move bytes. No thread runs in the background: the loop
 * advances only inside these calls, through Iterate, so a caller that pauses also stops its
 * stream's traffic with the server. Failures come back as libpulse error codes in `error`.
 */
#include "tests/support/pulse_streams.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// An attribute of all ones asks the server to pick its default, so callers override just the field
// they care about.
pa_buffer_attr ServerChosen()
{
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = std::uint32_t(-1);
    return attr;
}

// The fragment is how much audio the server gathers before sending it. The conversion depends on
// the channel count: 10 ms of float stereo at 96000 Hz is 960 frames of 8 bytes, 7680 bytes.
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

PinnedStream::PinnedStream() = default;

// Teardown runs in reverse order of creation, since the stream needs its context and the context
// needs the loop. The null checks let it clean up after an Open that failed halfway.
PinnedStream::~PinnedStream()
{
    if (stream_ != nullptr) {
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr)
        pa_mainloop_free(loop_);
}

std::unique_ptr<PinnedStream> PinnedStream::Open(const std::string& server, const char* application,
                                                 const std::string& device, Direction direction,
                                                 const pa_sample_spec& format, const pa_buffer_attr& attr,
                                                 int& error, const pa_channel_map* map)
{
    std::unique_ptr<PinnedStream> s(new PinnedStream);
    // Covers failures that occur before there is a context to ask for an error.
    error = PA_ERR_INTERNAL;
    s->loop_ = pa_mainloop_new();
    if (s->loop_ == nullptr)
        return nullptr;
    s->context_ = pa_context_new(pa_mainloop_get_api(s->loop_), application);
    // An empty address becomes null, which lets libpulse choose its default server, PULSE_SERVER
    // included. Without autospawn, an absent server is an error instead of a newly started daemon.
    if (s->context_ == nullptr ||
        pa_context_connect(s->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        error = s->context_ != nullptr ? pa_context_errno(s->context_) : error;
        return nullptr;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(s->context_);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(s->loop_, 1, nullptr) < 0) {
            error = pa_context_errno(s->context_);
            return nullptr;
        }
    }
    pa_proplist* props = pa_proplist_new();
    // What PA_STREAM_DONT_MOVE says, as PipeWire's session manager reads it.
    pa_proplist_sets(props, "node.dont-reconnect", "true");
    s->stream_ = pa_stream_new_with_proplist(s->context_, application, &format, map, props);
    pa_proplist_free(props);
    if (s->stream_ == nullptr) {
        error = pa_context_errno(s->context_);
        return nullptr;
    }
    // Adjusting latency lets the server tune the device itself toward the requested buffer, not
    // only the stream's share of it.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const int connected =
        direction == Direction::Record
            ? pa_stream_connect_record(s->stream_, device.c_str(), &attr, flags)
            : pa_stream_connect_playback(s->stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    if (connected < 0) {
        error = pa_context_errno(s->context_);
        return nullptr;
    }
    while (pa_stream_get_state(s->stream_) != PA_STREAM_READY) {
        if (!s->Iterate(error))
            return nullptr;
    }
    error = 0;
    return s;
}

// Runs one blocking turn of the loop. CREATING is accepted because Open waits through here too; a
// stream that ended without a context error is reported as killed, so failure never carries code
// 0.
bool PinnedStream::Iterate(int& error)
{
    if (pa_stream_get_state(stream_) != PA_STREAM_READY && pa_stream_get_state(stream_) != PA_STREAM_CREATING) {
        error = pa_context_errno(context_);
        if (error == 0)
            error = PA_ERR_KILLED;
        return false;
    }
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        error = PA_ERR_CONNECTIONTERMINATED;
        return false;
    }
    return true;
}

// Fills the buffer across fragments and keeps any remainder for the next call: with 768-byte
// fragments, a 1000-byte read takes 768 and 232, leaving 536. On failure `got` still tells how
// many bytes are valid.
bool PinnedStream::Read(void* data, std::size_t bytes, int& error, std::size_t* got)
{
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes) {
        if (fragmentLeft_ == 0) {
            // A fragment is dropped only once used up, because its memory belongs to libpulse
            // until then. Holes need dropping too, though they have no pointer.
            if (fragment_ != nullptr || hole_) {
                pa_stream_drop(stream_);
                fragment_ = nullptr;
                hole_ = false;
            }
            const void* peeked = nullptr;
            std::size_t size = 0;
            if (pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_peek(stream_, &peeked, &size) < 0) {
                error = pa_context_errno(context_);
                ok = false;
                break;
            }
            if (size == 0) {
                if (!Iterate(error)) {
                    ok = false;
                    break;
                }
                continue;
            }
            fragment_ = static_cast<const char*>(peeked);
            // A null pointer with a nonzero size is a gap in the recording; it is read as zeros so
            // later audio keeps its position in time.
            hole_ = peeked == nullptr;
            fragmentLeft_ = size;
        }
        const std::size_t n = std::min(fragmentLeft_, bytes - done);
        if (hole_)
            std::memset(out + done, 0, n);
        else {
            std::memcpy(out + done, fragment_, n);
            fragment_ += n;
        }
        fragmentLeft_ -= n;
        done += n;
    }
    if (got != nullptr)
        *got = done;
    return ok;
}

// Returns when the server connection has accepted all bytes, not when they have been played.
bool PinnedStream::Write(const void* data, std::size_t bytes, int& error)
{
    const auto* in = static_cast<const char*>(data);
    while (bytes != 0) {
        const std::size_t writable =
            pa_stream_get_state(stream_) == PA_STREAM_READY ? pa_stream_writable_size(stream_) : 0;
        if (writable == 0 || writable == std::size_t(-1)) {
            if (!Iterate(error))
                return false;
            continue;
        }
        const std::size_t n = std::min(writable, bytes);
        if (pa_stream_write(stream_, in, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            error = pa_context_errno(context_);
            return false;
        }
        in += n;
        bytes -= n;
    }
    return true;
}

std::unique_ptr<PinnedStream> OpenRecording(const std::string& server, const char* application,
                                            const std::string& source, unsigned rate, pa_usec_t fragment,
                                            int& error, const std::string& channelMap)
{
    pa_sample_spec format = Float32Stereo(rate);
    if (channelMap.empty())
        return PinnedStream::Open(server, application, source, PinnedStream::Direction::Record, format,
                                  RecordingBuffer(format, fragment), error);
    pa_channel_map map{};
    if (pa_channel_map_parse(&map, channelMap.c_str()) == nullptr) {
        error = PA_ERR_INVALID;
        return nullptr;
    }
    // Set before the fragment is sized: six channels make a frame 24 bytes, so 10 ms at 96000 Hz
    // becomes 23040 bytes. The count must also match the map for the stream to be created.
    format.channels = map.channels;
    return PinnedStream::Open(server, application, source, PinnedStream::Direction::Record, format,
                              RecordingBuffer(format, fragment), error, &map);
}

} // namespace tessamor::testing
