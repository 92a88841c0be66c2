#include "platform/pulse/PulseSoundPlayer.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Latency choice: the buffer is kept short and every write renders the
// latest target, so a new pitch replaces the queued audio within one
// buffer. With PA_STREAM_ADJUST_LATENCY, tlength is the whole latency and
// the server splits it about evenly between our queue and the sink, so
// 40 ms leaves a 20 ms queue. 20 ms in all (a 10 ms queue) underran
// several times a minute on a two-core test machine, whose stalls make a
// null sink pull the time it missed in one go; 40 ms did so far less. Rewriting already-queued audio at a seek
// offset would be quicker still, but needs the renderer state (and the
// loop shape it played) at the read index, and how far ahead the server
// has consumed differs between sinks; a short queue behaves the same on a
// null sink and a desktop.
constexpr pa_usec_t kTargetLatency = 40 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRetryDelay = 500 * PA_USEC_PER_MSEC;

} // namespace

void PulseSoundPlayer::MainloopDeleter::operator()(pa_threaded_mainloop* p) const noexcept
{
    pa_threaded_mainloop_free(p);
}

void PulseSoundPlayer::ContextDeleter::operator()(pa_context* p) const noexcept
{
    pa_context_unref(p);
}

void PulseSoundPlayer::StreamDeleter::operator()(pa_stream* p) const noexcept
{
    pa_stream_unref(p);
}

PulseSoundPlayer::PulseSoundPlayer() : PulseSoundPlayer(Options{}) {}

PulseSoundPlayer::PulseSoundPlayer(Options options) : options_(std::move(options))
{
    mainloop_.reset(pa_threaded_mainloop_new());
    if (!mainloop_ || pa_threaded_mainloop_start(mainloop_.get()) < 0) {
        mainloop_.reset();
        state_.store(Connection::Unavailable, std::memory_order_release);
        std::fprintf(stderr, "tessamor: no sound server: cannot start the PulseAudio mainloop\n");
        return;
    }
    pa_threaded_mainloop_lock(mainloop_.get());
    Connect();
    pa_threaded_mainloop_unlock(mainloop_.get());

    // Connecting is asynchronous; only wait briefly to learn whether any
    // server answers, so that an immediate PlayLoop can tell the truth.
    const auto deadline = std::chrono::steady_clock::now() + options_.firstAnswerWait;
    while (!answered_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
}

PulseSoundPlayer::~PulseSoundPlayer()
{
    if (!mainloop_)
        return;
    pa_threaded_mainloop_lock(mainloop_.get());
    shuttingDown_ = true;
    if (retryTimer_ != nullptr) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_.get());
        api->time_free(retryTimer_);
        retryTimer_ = nullptr;
    }
    TearDown();
    pa_threaded_mainloop_unlock(mainloop_.get());
    pa_threaded_mainloop_stop(mainloop_.get());
    mainloop_.reset();
}

bool PulseSoundPlayer::PlayLoop(const void* image, std::size_t size)
{
    if (state_.load(std::memory_order_acquire) == Connection::Unavailable) {
        // Plays nothing now, and nothing later: the request is not kept.
        core_.Stop();
        lastImageError_ = loopsynth::WavError::None;
        return false;
    }
    lastImageError_ = core_.Play(image, size);
    return lastImageError_ == loopsynth::WavError::None;
}

void PulseSoundPlayer::Stop()
{
    core_.Stop();
}

void PulseSoundPlayer::Connect()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_.get());
    context_.reset(pa_context_new(api, options_.applicationName.c_str()));
    if (!context_) {
        Fail("cannot create a PulseAudio context");
        return;
    }
    pa_context_set_state_callback(context_.get(), &ContextStateThunk, this);
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    if (pa_context_connect(context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        Fail(pa_strerror(pa_context_errno(context_.get())));
}

void PulseSoundPlayer::TearDown()
{
    if (stream_) {
        pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_write_callback(stream_.get(), nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))
            pa_stream_disconnect(stream_.get());
        stream_.reset();
    }
    if (context_) {
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
            pa_context_disconnect(context_.get());
        context_.reset();
    }
}

void PulseSoundPlayer::Fail(const char* reason)
{
    if (shuttingDown_)
        return;
    state_.store(Connection::Unavailable, std::memory_order_release);
    answered_.store(true, std::memory_order_release);
    if (!reported_) {
        reported_ = true;
        std::fprintf(stderr, "tessamor: no sound server: %s\n", reason);
    }
    if (retryTimer_ != nullptr)
        return;
    // The failing context or stream is still inside its own callback here,
    // so it is released by the retry, not now.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_.get());
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kRetryDelay);
    retryTimer_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* self) {
            a->time_free(e);
            auto* player = static_cast<PulseSoundPlayer*>(self);
            player->retryTimer_ = nullptr;
            player->OnRetry();
        },
        this);
}

void PulseSoundPlayer::OnRetry()
{
    if (shuttingDown_)
        return;
    TearDown();
    Connect();
}

void PulseSoundPlayer::OnContextState()
{
    switch (pa_context_get_state(context_.get())) {
    case PA_CONTEXT_READY:
        answered_.store(true, std::memory_order_release);
        serverRate_ = 0;
        sinkRate_ = 0;
        if (pa_operation* op = pa_context_get_server_info(context_.get(), &ServerInfoThunk, this))
            pa_operation_unref(op);
        else
            Fail(pa_strerror(pa_context_errno(context_.get())));
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        Fail(pa_strerror(pa_context_errno(context_.get())));
        break;
    default:
        break;
    }
}

void PulseSoundPlayer::OnServerInfo(const pa_server_info* info)
{
    if (info == nullptr) {
        Fail("no server information");
        return;
    }
    serverRate_ = info->sample_spec.rate;
    if (info->default_sink_name == nullptr) {
        OpenStream(serverRate_);
        return;
    }
    if (pa_operation* op = pa_context_get_sink_info_by_name(
            context_.get(), info->default_sink_name, &SinkInfoThunk, this))
        pa_operation_unref(op);
    else
        OpenStream(serverRate_);
}

void PulseSoundPlayer::OnSinkInfo(const pa_sink_info* info, int eol)
{
    if (info != nullptr && eol == 0) {
        sinkRate_ = info->sample_spec.rate;
        return;
    }
    // End of the list (or an error: the default sink vanished meanwhile).
    OpenStream(sinkRate_ != 0 ? sinkRate_ : serverRate_);
}

void PulseSoundPlayer::OpenStream(std::uint32_t rate)
{
    if (stream_ || !context_)
        return;
    if (rate == 0)
        rate = 48000;
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = rate;
    format.channels = 2;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);

    stream_.reset(pa_stream_new(context_.get(), "tone", &format, &map));
    if (!stream_) {
        Fail(pa_strerror(pa_context_errno(context_.get())));
        return;
    }
    // No write callback can run yet, so the renderer is still ours here.
    core_.Renderer().SetDeviceRate(rate);
    core_.Renderer().Restart();
    deviceRate_.store(rate, std::memory_order_release);

    pa_stream_set_state_callback(stream_.get(), &StreamStateThunk, this);
    pa_stream_set_write_callback(stream_.get(), &WriteThunk, this);
    pa_stream_set_underflow_callback(
        stream_.get(),
        [](pa_stream*, void* self) {
            static_cast<PulseSoundPlayer*>(self)->underflows_.fetch_add(1, std::memory_order_relaxed);
        },
        this);
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(pa_usec_to_bytes(kTargetLatency, &format));
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    // No volume is passed and none is ever set: levels are applied by the
    // renderer, since a stream volume with flat volumes raises the device.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_.get(), nullptr, &attr, flags, nullptr, nullptr) < 0)
        Fail(pa_strerror(pa_context_errno(context_.get())));
}

void PulseSoundPlayer::OnStreamState()
{
    switch (pa_stream_get_state(stream_.get())) {
    case PA_STREAM_READY:
        state_.store(Connection::Ready, std::memory_order_release);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        Fail(pa_strerror(pa_context_errno(context_.get())));
        break;
    default:
        break;
    }
}

void PulseSoundPlayer::OnWritable(std::size_t bytes)
{
    // Runs on the mainloop thread with its lock held. The renderer is
    // wait-free and allocation-free with a bounded cost per frame, and the
    // UI thread never takes this lock during playback, so rendering right
    // here costs less latency than waking a separate render thread.
    constexpr std::size_t kFrameBytes = 2 * sizeof(float);
    while (bytes >= kFrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream_.get(), &data, &size) < 0 || data == nullptr)
            return;
        size -= size % kFrameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream_.get());
            return;
        }
        core_.Renderer().Render(static_cast<float*>(data), size / kFrameBytes);
        if (pa_stream_write(stream_.get(), data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= size;
    }
}

void PulseSoundPlayer::ContextStateThunk(pa_context*, void* self)
{
    static_cast<PulseSoundPlayer*>(self)->OnContextState();
}

void PulseSoundPlayer::ServerInfoThunk(pa_context*, const pa_server_info* info, void* self)
{
    static_cast<PulseSoundPlayer*>(self)->OnServerInfo(info);
}

void PulseSoundPlayer::SinkInfoThunk(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    static_cast<PulseSoundPlayer*>(self)->OnSinkInfo(info, eol);
}

void PulseSoundPlayer::StreamStateThunk(pa_stream*, void* self)
{
    static_cast<PulseSoundPlayer*>(self)->OnStreamState();
}

void PulseSoundPlayer::WriteThunk(pa_stream*, std::size_t bytes, void* self)
{
    static_cast<PulseSoundPlayer*>(self)->OnWritable(bytes);
}

} // namespace platform
