#include "platform/pulse/PulseSoundPlayer.h"
#include "platform/SoundStreamConstants.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

// Queue: with PA_STREAM_ADJUST_LATENCY the server gives the sink (tlength
// - 2 minreq) / 2 and our queue the rest, and asks for more whenever
// minreq has played. Each request wakes this process and the server, and
// on a small machine the wake-up, not the synthesis, is what playing
// costs: 10 ms requests kept the tone above 1 % of a core, 20 ms ones
// about half that. On PulseAudio a change is written over the queue (see
// the header), so the queue's length costs no latency there: 60 ms
// requests, with the queue at about 150 ms, wake us about 17 times a
// second and ride out any stall of a busy two-core machine. On PipeWire's
// pulse server changes and the close's fade join the queue's end, so its
// queue stays short: 20 ms requests, the queue never below about 30 ms
// (a 10 ms queue underran several times a minute on two cores).
constexpr pa_usec_t kRequestSize = 60 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kGraphRequestSize = 20 * PA_USEC_PER_MSEC;
// What the sink keeps ahead of the device for us. A sound server that runs
// one graph for every application (PipeWire) turns it into the whole
// graph's period, every other application's streams included: 10 ms put a
// 96 kHz graph at 512 frames, and on a machine without real-time
// scheduling it then missed deadlines, a quantum of silence each time. So
// there it is asked for the graph's usual period, 1024 frames, and no less
// (nor more: that would slow every other application). A sink of its own
// (PulseAudio's) gets 30 ms: the sink wakes the server once per latency,
// and at 10 ms that cost the server about 1 % of a core. A rewrite does
// not wait for it where the sink rewinds; the close's fade, placed past
// it, does, and so does a rewrite on a sink that cannot rewind.
constexpr pa_usec_t kSinkLatency = 30 * PA_USEC_PER_MSEC;
// Hand-over to a new stream: the new one stays silent until the old one's
// fade has played, plus this, so the two never sound together (they would
// add up above the level). The least lead-in is the plain start's.
// A new stream's first data is written before it plays (StartIfDue), yet
// a PulseAudio sink mixes it in at once by rewinding over what it had
// rendered ahead, and a null sink's monitor then shows the rewind as a
// splice: with no lead-in at all the fade-in's first half millisecond was
// cut, four starts in five (its first sample at 0.036 of the level). So
// the program's start has 12 ms of silence, deeper than that splice with
// room to spare.
constexpr double kHandOverGuardSeconds = 0.002;
constexpr double kLeastLeadInSeconds = 0.012;
// A stream that replaces a lost one opens with this much silence: a server
// may drop the head of a stream that arrives behind where its sink has
// already rendered (the lost stream's new sink has been seen to), and what
// it drops must be silence, not the fade-in.
constexpr double kReplacementLeadInSeconds = 0.025;
// A sink's latency as the server reports it, at most: the close's fade is
// placed past it, and a nonsense figure must not put it seconds out.
constexpr pa_usec_t kMaxSinkUsec = 200 * PA_USEC_PER_MSEC;

// The clock the rewrite policy's times are on.
std::int64_t MonotonicNanoseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nothing of the stream reaches the player any more.
void Detach(pa_stream* stream)
{
    if (stream == nullptr)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
}

// Ends the stream on the server, unless it has ended there already.
void Disconnect(pa_stream* stream)
{
    if (stream != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
}

} // namespace

void PulseSoundPlayer::StreamDeleter::operator()(pa_stream* p) const noexcept
{
    pa_stream_unref(p);
}

void PulseSoundPlayer::IoEventDeleter::operator()(pa_io_event* p) const noexcept
{
    api->io_free(p);
}

template <void (PulseSoundPlayer::*Handler)(int success)>
void PulseSoundPlayer::StreamReply(pa_stream*, int success, void* self)
{
    (static_cast<PulseSoundPlayer*>(self)->*Handler)(success);
}

PulseSoundPlayer::PulseSoundPlayer() : PulseSoundPlayer(Options{}) {}

PulseSoundPlayer::PulseSoundPlayer(Options options)
    : options_(std::move(options)),
      connection_(*this, {options_.server, options_.applicationName, options_.applicationId,
                          options_.applicationIcon})
{
    if (!connection_.Start()) {
        state_.store(Connection::Unavailable, std::memory_order_release);
        return;
    }
    connection_.Lock();
    pa_mainloop_api* api = connection_.Api();
    // Changes wake the mainloop through an eventfd rather than its lock,
    // so that the UI thread never waits for a render in progress.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
        wakeEvent_ = {api->io_new(
                          api, wakeFd_, PA_IO_EVENT_INPUT,
                          [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
                              static_cast<PulseSoundPlayer*>(self)->OnWake();
                          },
                          this),
                      IoEventDeleter{api}};
    }
    // Made once, re-armed as needed: nothing is created on the audio side
    // while a tone plays.
    lookTimer_.Make(
        api, [](void* self) { static_cast<PulseSoundPlayer*>(self)->OnLookTimer(); }, this);
    retireTimer_.Make(
        api, [](void* self) { static_cast<PulseSoundPlayer*>(self)->DropRetired(); }, this);
    reopenTimer_.Make(
        api, [](void* self) { static_cast<PulseSoundPlayer*>(self)->OnReopenTimer(); }, this);
    connection_.Connect();
    connection_.Unlock();

    // Connecting is asynchronous; only wait briefly to learn whether any
    // server answers, so that an immediate PlayLoop can tell the truth.
    const auto deadline = std::chrono::steady_clock::now() + options_.firstAnswerWait;
    while (!answered_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
}

PulseSoundPlayer::~PulseSoundPlayer()
{
    if (!connection_.Started())
        return;
    connection_.Lock();
    FadeOutAndDrain();
    // Nothing of the player's is left on the mainloop, and once the
    // connection is closed no callback reaches it.
    wakeEvent_.reset();
    lookTimer_.Reset();
    DropStreams();
    lost_.reset();
    retireTimer_.Reset();
    reopenTimer_.Reset();
    connection_.Close();
    connection_.Unlock();
    connection_.Stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool PulseSoundPlayer::PlayLoop(const void* image, std::size_t size)
{
    lastImageError_ = core_.Play(image, size);
    Changed();
    // Without a server nothing plays now, but the request is kept: it is
    // what the user asked for last, so it is what the server's return
    // should bring, not whatever played before the server went away.
    if (state_.load(std::memory_order_acquire) == Connection::Unavailable)
        return false;
    return lastImageError_ == loopsynth::WavError::None;
}

void PulseSoundPlayer::Stop()
{
    core_.Stop();
    Changed();
}

void PulseSoundPlayer::SetLevelWord(std::uint32_t word) noexcept
{
    core_.SetLevelWord(word);
    Changed();
}

void PulseSoundPlayer::Changed() noexcept
{
    // Otherwise a look the audio side has planned, or its next write,
    // takes the change up: waking the mainloop for each of tens of
    // thousands of changes a second would only take its time from
    // rendering. A stream that waits for its first tone has no write
    // coming, so it is always woken.
    const bool look = policy_.Changed(MonotonicNanoseconds());
    if (wakeFd_ < 0 ||
        (!awaitingStart_.load(std::memory_order_relaxed) && (!look || !rewriting_.load(std::memory_order_relaxed))))
        return;
    const std::uint64_t one = 1;
    // Non-blocking: a full counter already means "look".
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void PulseSoundPlayer::OnWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    if (corked_)
        StartIfDue();
    else
        RewriteIfDue();
}

void PulseSoundPlayer::StartIfDue()
{
    if (!corked_ || closing_ || !stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY ||
        !core_.Renderer().HasSomethingToPlay())
        return;
    const std::size_t bytes = pa_stream_writable_size(stream_.get());
    if (bytes == std::size_t(-1) || bytes < kFrameBytes)
        return;
    // The lead-in and the fade-in are queued before the stream plays at
    // all: its first sample is the fade's, and nothing needs rewriting
    // (or the sink rewinding) to get the tone in, however late it came.
    history_.Splice(history_.End()); // the tone from the first frame on
    if (!WriteRendered(bytes / kFrameBytes, 0, PA_SEEK_RELATIVE))
        return;
    corked_ = false;
    awaitingStart_.store(false, std::memory_order_relaxed);
    if (pa_operation* uncork = pa_stream_cork(stream_.get(), 0, nullptr, nullptr))
        pa_operation_unref(uncork); // nothing to wait for: the data is there
    log_.Note(SoundLog::Event::Started, deviceRate_.load(std::memory_order_relaxed));
}

void PulseSoundPlayer::RewriteIfDue()
{
    if (!rewrite_ || closing_ || corked_ || !stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY ||
        !core_.Renderer().HasUpdate())
        return;
    const std::int64_t now = MonotonicNanoseconds();
    const std::int64_t at = policy_.RewriteAt(now);
    if (at > now)
        LookAgainAt(at);
    else
        RequestSplice();
}

void PulseSoundPlayer::LookAgainAt(std::int64_t when)
{
    if (!lookTimer_ || when >= lookAt_)
        return;
    lookAt_ = when;
    const std::int64_t left = when - MonotonicNanoseconds();
    lookTimer_.ArmIn(std::uint64_t(std::max<std::int64_t>(left, 0) / 1000 + 1));
}

void PulseSoundPlayer::OnLookTimer()
{
    lookAt_ = INT64_MAX;
    // Without rewriting, the next write takes the change up by itself.
    RewriteIfDue();
}

void PulseSoundPlayer::RequestSplice()
{
    if (timing_)
        return; // the reply takes whatever is latest by then
    timingAskedAt_ = MonotonicNanoseconds();
    timing_ = PulseOperation(
        pa_stream_update_timing_info(stream_.get(), &StreamReply<&PulseSoundPlayer::OnTimingInfo>, this));
    if (timing_)
        return;
    const std::int64_t at = history_.Splice(history_.End()); // no answer to wait for: append
    if (closing_)
        Drain(at);
}

void PulseSoundPlayer::OnRewriteChecked(int success)
{
    check_.Answered();
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream_.get()) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt || rewriteChecked_)
        return;
    rewriteChecked_ = true;
    if (timing->write_index == history_.End() * std::int64_t(kFrameBytes))
        return;
    // The server appended the rewrite instead of replacing what was
    // queued: from now on changes join the queue's end, as they do on a
    // server that was never asked to rewrite.
    log_.Note(SoundLog::Event::RewriteRefused, timing->write_index, history_.End() * std::int64_t(kFrameBytes));
    rewrite_ = false;
    rewriting_.store(false, std::memory_order_relaxed);
    history_.Reset(timing->write_index / std::int64_t(kFrameBytes));
}

void PulseSoundPlayer::OnTimingInfo(int success)
{
    timing_.Answered();
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream_.get()) : nullptr;
    const std::int64_t end = history_.End();
    std::int64_t from = end;
    if (timing != nullptr && !timing->read_index_corrupt) {
        std::int64_t age = AnswerAge(timingAskedAt_);
        // The close's fade must be heard whether or not the sink can take
        // back what it has rendered: it starts past all of that.
        if (closing_)
            age += std::int64_t(std::min<pa_usec_t>(timing->sink_usec, kMaxSinkUsec)) * 1000;
        from = policy_.SpliceFrom((timing->read_index + std::int64_t(kFrameBytes) - 1) / std::int64_t(kFrameBytes),
                                  age, deviceRate_.load(std::memory_order_relaxed), policy_.Crowded());
    }
    const std::int64_t at = history_.Splice(from);
    if (at < end) {
        policy_.Rewrote(MonotonicNanoseconds());
        rewrites_.fetch_add(1, std::memory_order_relaxed);
        log_.Note(SoundLog::Event::Rewrite, at, end - at);
        WriteRendered(std::size_t(end - at), at * std::int64_t(kFrameBytes), PA_SEEK_ABSOLUTE);
        if (!rewriteChecked_ && !check_) {
            // Whether the server took the write where it was meant to go
            // shows in where it says the queue now ends (a question under
            // way is answered after this write, so it tells for it too).
            check_ = PulseOperation(pa_stream_update_timing_info(
                stream_.get(), &StreamReply<&PulseSoundPlayer::OnRewriteChecked>, this));
        }
    }
    if (closing_) {
        Drain(at);
        return;
    }
    // A change published after the request went out gets a rewrite of
    // its own, spaced from this one; so does one that comes in the
    // spacing without waking us (see RewritePolicy::Changed).
    if (at < end)
        LookAgainAt(policy_.LookAgainAt());
    RewriteIfDue();
}

std::int64_t PulseSoundPlayer::AnswerAge(std::int64_t askedAt) noexcept
{
    // From when the question was sent, on the monotonic clock: the
    // answer's own timestamp is wall-clock time, which a clock step makes
    // zero or huge. The round trip counts too, which errs on the safe side
    // (further past the read).
    const std::int64_t age = MonotonicNanoseconds() - askedAt;
    return std::clamp<std::int64_t>(age, 0, RewritePolicy::kMaxAnswerAge);
}

bool PulseSoundPlayer::WriteRendered(std::size_t frames, std::int64_t offset, int seek)
{
    while (frames != 0) {
        void* data = nullptr;
        std::size_t size = frames * kFrameBytes;
        if (pa_stream_begin_write(stream_.get(), &data, &size) < 0 || data == nullptr)
            return false;
        size = std::min(size - size % kFrameBytes, frames * kFrameBytes);
        if (size == 0) {
            pa_stream_cancel_write(stream_.get());
            return false;
        }
        history_.Append(static_cast<float*>(data), size / kFrameBytes);
        if (pa_stream_write(stream_.get(), data, size, nullptr, offset, pa_seek_mode_t(seek)) < 0) {
            // The history has counted frames the server never got, so its
            // positions no longer name the server's: no more rewrites on
            // this stream (which is failing anyway; its state callback
            // takes it from here).
            rewrite_ = false;
            rewriting_.store(false, std::memory_order_relaxed);
            return false;
        }
        offset = 0;
        seek = PA_SEEK_RELATIVE;
        frames -= size / kFrameBytes;
    }
    return true;
}

void PulseSoundPlayer::ConnectionReady()
{
    answered_.store(true, std::memory_order_release);
    log_.Note(SoundLog::Event::Connected);
}

void PulseSoundPlayer::ServerKnown(std::string_view name, std::uint32_t rate)
{
    // The one thing the protocol does not say is whether a latency request
    // sets a period for every client; PipeWire's pulse server names itself.
    sharedGraph_ = name.find("PipeWire") != std::string_view::npos;
    log_.Note(SoundLog::Event::PulseServer, sharedGraph_ ? 1 : 0);
    OpenStream(rate);
}

bool PulseSoundPlayer::ConnectionLost()
{
    log_.Note(SoundLog::Event::Failed, connection_.ErrorCode());
    if (closing_) {
        Closed();
        return false;
    }
    state_.store(Connection::Unavailable, std::memory_order_release);
    answered_.store(true, std::memory_order_release);
    return true;
}

void PulseSoundPlayer::Reconnecting()
{
    DropStreams();
    lost_.reset();
    reopen_ = false;
    reopenFailures_ = 0;
    reopenTimer_.Disarm();
}

std::uint32_t PulseSoundPlayer::PlayingSink() const
{
    if (!stream_ || closing_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        return PA_INVALID_INDEX;
    return pa_stream_get_device_index(stream_.get());
}

void PulseSoundPlayer::SinkKnown(std::uint32_t index, std::uint32_t rate, const char* name)
{
    if (!stream_ || closing_ || rate == 0 || rate == deviceRate_.load(std::memory_order_relaxed) ||
        index != pa_stream_get_device_index(stream_.get()))
        return;
    HandOver(rate, name);
}

void PulseSoundPlayer::DefaultSinkKnown(const std::string& name, std::uint32_t rate)
{
    if (closing_ || rate == 0)
        return;
    if (!stream_) {
        if (reopen_)
            OpenStream(rate, name);
        return;
    }
    // Back where it plays before a hand-over away came about: the hand-over
    // goes on, to the same sink, since the old stream's fade may be queued.
    if (name == streamSink_ && handOverRate_ == 0)
        return;
    if (corked_) {
        // Nothing has played on it: no fade to hand over from.
        DropStreams();
        OpenStream(rate, name);
        return;
    }
    HandOver(rate, name);
}

void PulseSoundPlayer::PlayingSinkGone()
{
    // The server ends the stream too, but it may first have moved what was
    // queued elsewhere: gone now, it cannot be.
    StreamLost();
}

void PulseSoundPlayer::StreamLost()
{
    log_.Note(SoundLog::Event::StreamLost, connection_.ErrorCode());
    // Possibly inside the stream's own callback: it is let go later.
    lost_.reset();
    Detach(stream_.get());
    Disconnect(stream_.get());
    lost_ = std::move(stream_);
    DropStreams();
    reopen_ = true;
    // The server names the new default (if any) at about the time it ends
    // the stream: asked at once, and again, spaced, until a stream opens.
    // An answer may come too early to open one (it names the sink that is
    // going, say, which is then gone before its rate is known), and the
    // server announces nothing more when the default it names afterwards
    // is the one already known: so the asking goes on by itself.
    reopenUnnamed_ = 0;
    if (++reopenFailures_ == 1)
        connection_.AskDefault();
    reopenTimer_.ArmIn(std::uint64_t(std::min(reopenFailures_, 5u)) * 100 * PA_USEC_PER_MSEC);
}

void PulseSoundPlayer::OnReopenTimer()
{
    if (!reopen_ || stream_ || closing_)
        return;
    if (connection_.DefaultSink().empty() && ++reopenUnnamed_ >= 2) {
        // Asked twice and still no default named (PipeWire's session
        // manager can be left without one when its default goes): the
        // server chooses, and a default named later is followed from
        // there.
        reopenUnnamed_ = 0;
        OpenStream(connection_.ServerRate(), {});
        return;
    }
    connection_.AskDefault();
    reopenTimer_.ArmIn(kReopenRetryUsec);
}

void PulseSoundPlayer::OpenStream(std::uint32_t rate, const std::string& device, bool handingOver)
{
    if (stream_ || connection_.Context() == nullptr)
        return;
    reopen_ = false;
    reopenTimer_.Disarm();
    lost_.reset();
    if (rate == 0)
        rate = 48000;
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = rate;
    format.channels = 2;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);

    // A test signal, by role: a policy may route or duck it as such.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "tone");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "test");
    // What PA_STREAM_DONT_MOVE says, as PipeWire's session manager reads it.
    pa_proplist_sets(props, "node.dont-reconnect", "true");
    // PipeWire's pulse server hands these to its channel mixer, which
    // would otherwise sum the two sides into a mono sink (+3 dB) rather
    // than play their mean, as PulseAudio does; PulseAudio ignores them.
    pa_proplist_sets(props, "channelmix.normalize", "true");
    pa_proplist_sets(props, "channelmix.upmix", "false");
    stream_.reset(pa_stream_new_with_proplist(connection_.Context(), "tone", &format, &map, props));
    pa_proplist_free(props);
    if (!stream_) {
        connection_.Fail(connection_.ErrorText());
        return;
    }
    // No write callback can run yet, so the renderer is still ours here. A
    // hand-over has set the renderer up for the new stream already.
    if (!handingOver) {
        core_.Renderer().SetDeviceRate(rate);
        // The player's first stream is the program's start; a stream that
        // replaces a lost one keeps the renderer's longer lead-in, which
        // the lost stream's new sink has been seen to need.
        core_.Renderer().Restart(firstStream_ ? kLeastLeadInSeconds : kReplacementLeadInSeconds);
        firstStream_ = false;
    }
    handOverRate_ = 0;
    // Nothing renders until the stream made below asks for data, and a
    // hand-over's old stream has had its fade written: this is the one
    // place the history may grow, to the rate now known.
    history_.Cover(std::size_t(rate) * kHistoryMilliseconds / 1000,
                   (kHistoryKeptGainsAt192k * rate + 191999) / 192000);
    history_.Reset(0);
    deviceRate_.store(rate, std::memory_order_release);
    // Rewriting starts a little past where the sink reads, which any
    // server can take; whether this one does is checked on the first
    // rewrite (OnRewriteChecked). Not on PipeWire's pulse server: its
    // graph takes a whole period from the stream at each cycle and rewinds
    // nothing, so a rewrite would have to guess a period ahead, and one
    // that a cycle overtook clicked. There changes join the queue's end
    // (a PipeWire desktop plays through the native player anyway).
    rewrite_ = options_.rewriteQueued && !sharedGraph_;
    rewriteChecked_ = false;
    rewriting_.store(rewrite_, std::memory_order_relaxed);

    pa_stream_set_state_callback(
        stream_.get(), [](pa_stream*, void* self) { static_cast<PulseSoundPlayer*>(self)->OnStreamState(); },
        this);
    pa_stream_set_write_callback(
        stream_.get(),
        [](pa_stream*, std::size_t bytes, void* self) { static_cast<PulseSoundPlayer*>(self)->OnWritable(bytes); },
        this);
    // Moved to another sink, which may run at another rate.
    pa_stream_set_moved_callback(
        stream_.get(), [](pa_stream*, void* self) { static_cast<PulseSoundPlayer*>(self)->connection_.CheckSink(); },
        this);
    pa_stream_set_underflow_callback(
        stream_.get(),
        [](pa_stream*, void* self) {
            auto* player = static_cast<PulseSoundPlayer*>(self);
            const std::uint64_t n = player->underflows_.fetch_add(1, std::memory_order_relaxed) + 1;
            player->log_.Note(SoundLog::Event::Underflow, std::int64_t(n));
        },
        this);
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    std::uint32_t sinkLatency = std::uint32_t(pa_usec_to_bytes(kSinkLatency, &format));
    if (sharedGraph_) // a frame short of a period would halve it: ask a little over
        sinkLatency = (kGraphPeriodFrames + 32) * std::uint32_t(kFrameBytes);
    const std::uint32_t request =
        std::uint32_t(pa_usec_to_bytes(sharedGraph_ ? kGraphRequestSize : kRequestSize, &format));
    // A rewrite reaches back over the whole queue, so the history must
    // hold all of it at the highest rate.
    static_assert(kHistoryMilliseconds * PA_USEC_PER_MSEC >= 2 * kSinkLatency + 2 * kRequestSize);
    attr.tlength = 2 * sinkLatency + 2 * request;
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = request;
    attr.fragsize = std::uint32_t(-1);
    // No volume is passed and none is ever set: levels are applied by the
    // renderer, since a stream volume with flat volumes raises the device.
    // Corked until its first tone is queued (StartIfDue), so that the
    // stream never plays silence that the tone would have to replace.
    // On the sink named, and there it stays (see HandOver): only a server
    // that names no default gets to choose.
    streamSink_ = device.empty() ? connection_.DefaultSink() : device;
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (!streamSink_.empty())
        flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    // On a sink of more channels the server's remix would copy the tone
    // to its rear, centre and side channels too (at the front pair's
    // level): mapped by index instead, it lands on the front pair alone.
    // A mono sink keeps the remix, which plays the mean of the two sides.
    if (streamSink_ == connection_.DefaultSink() && connection_.DefaultSinkLeadsWithFrontPair())
        flags = pa_stream_flags_t(flags | PA_STREAM_NO_REMIX_CHANNELS);
    corked_ = true;
    awaitingStart_.store(true, std::memory_order_relaxed);
    const char* sink = streamSink_.empty() ? nullptr : streamSink_.c_str();
    if (pa_stream_connect_playback(stream_.get(), sink, &attr, flags, nullptr, nullptr) < 0)
        connection_.Fail(connection_.ErrorText());
}

void PulseSoundPlayer::OnStreamState()
{
    switch (pa_stream_get_state(stream_.get())) {
    case PA_STREAM_READY:
        state_.store(Connection::Ready, std::memory_order_release);
        if (log_.Enabled()) {
            const std::uint32_t sink = pa_stream_get_device_index(stream_.get());
            const char* sinkName = pa_stream_get_device_name(stream_.get());
            log_.Note(SoundLog::Event::StreamReady, deviceRate_.load(std::memory_order_relaxed),
                      sink != PA_INVALID_INDEX ? std::int64_t(sink) : -1,
                      sinkName != nullptr ? sinkName : "");
            if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_.get()))
                log_.Note(SoundLog::Event::BufferGranted, granted->tlength, granted->minreq);
        }
        reopenFailures_ = 0;
        // The sink may have changed between asking and connecting, and so
        // may the default.
        connection_.CheckSink();
        connection_.AskDefault();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (connection_.Context() != nullptr &&
            pa_context_get_state(connection_.Context()) == PA_CONTEXT_READY && !closing_)
            StreamLost();
        else
            connection_.Fail(connection_.ErrorText());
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
    if (closing_) {
        // The fade and what precedes it are queued; more would keep the
        // drain from ending.
        return;
    }
    if (corked_) {
        StartIfDue();
        return;
    }
    if (core_.Renderer().HasUpdate()) {
        if (!rewrite_) {
            // Changes join at the queue's end. Only then: a splice is as
            // far back as a later rewrite can reach.
            history_.Splice(history_.End());
        } else {
            // The change waits for its rewrite, which replaces this write
            // from just past where the sink reads.
            RewriteIfDue();
        }
    }
    WriteRendered(bytes / kFrameBytes, 0, PA_SEEK_RELATIVE);
}

void PulseSoundPlayer::HandOver(std::uint32_t rate, const std::string& sink)
{
    handOverSink_ = sink;
    handOverRate_ = rate;
    if (handOverTiming_)
        return; // the reply takes the latest
    handOverAskedAt_ = MonotonicNanoseconds();
    handOverTiming_ = PulseOperation(
        pa_stream_update_timing_info(stream_.get(), &StreamReply<&PulseSoundPlayer::OnHandOverTiming>, this));
    if (handOverTiming_)
        return;
    OnHandOverTiming(0);
}

void PulseSoundPlayer::OnHandOverTiming(int success)
{
    handOverTiming_.Answered();
    if (!stream_ || closing_ || handOverRate_ == 0)
        return;
    const std::uint32_t oldRate = deviceRate_.load(std::memory_order_relaxed);
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream_.get()) : nullptr;
    const std::int64_t end = history_.End();
    // Where the server reads in the old stream; without an answer, assume
    // the whole queue is still ahead.
    std::int64_t read = end;
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_.get()))
        read -= std::int64_t(granted->tlength / kFrameBytes);
    if (timing != nullptr && !timing->read_index_corrupt) {
        read = (timing->read_index + std::int64_t(kFrameBytes) - 1) / std::int64_t(kFrameBytes) +
               AnswerAge(handOverAskedAt_) / 1000 * std::int64_t(oldRate) / 1'000'000;
    }
    // The old stream's fade goes at the end of its queue, never over
    // queued audio: a rewrite races the sink, and one that came late (a
    // busy machine: measured in the sanitizer builds) clicked on the old
    // output before its fade. Following an output is no change the user
    // times to the millisecond; the queue is a few tens of them. The tone
    // goes on underneath for the new stream.
    const std::int64_t at = history_.Splice(end);
    core_.Renderer().FadeOutOutput();
    const std::int64_t fadeEnd =
        at + std::int64_t(std::lround((loopsynth::RenderTimes::kFadeOut + kHandOverGuardSeconds) * oldRate));
    // Silence follows for as long as the sink holds rendered audio: the
    // drain ends when the server has taken the queue, and a stream let go
    // then takes back from the sink what it had not played yet, the fade.
    const pa_usec_t sinkUsec = timing != nullptr ? std::min<pa_usec_t>(timing->sink_usec, kMaxSinkUsec) : kSinkLatency;
    const std::int64_t tail = std::int64_t((sinkUsec + 5 * PA_USEC_PER_MSEC) * oldRate / PA_USEC_PER_SEC);
    WriteRendered(std::size_t(fadeEnd + tail - at), 0, PA_SEEK_RELATIVE);
    // When the fade will have been taken by the sink: what is queued
    // before its end. The new stream starts after it: on one sink (its
    // rate changed) the two must never sound together, since the server
    // would add them up, and on two the old output falls silent before the
    // new one sounds. On PulseAudio a sink rewinds for a new stream, which
    // may then be heard at once, ahead of what it had already rendered: so
    // the fade counts as heard only after the sink's latency too.
    // PipeWire's graph takes a new stream at its next cycle, behind the
    // same latency as the old one's fade: counting that latency twice would
    // only lengthen the silence.
    double fadeAhead = double(std::max<std::int64_t>(fadeEnd - std::max(read, std::int64_t(0)), 0)) / oldRate;
    if (timing != nullptr && !sharedGraph_)
        fadeAhead += double(timing->sink_usec) / PA_USEC_PER_SEC;
    Retire();

    const std::uint32_t rate = handOverRate_;
    core_.Renderer().SetDeviceRate(rate);
    core_.Renderer().Restart(std::max(kLeastLeadInSeconds, fadeAhead + kHandOverGuardSeconds));
    handOvers_.fetch_add(1, std::memory_order_relaxed);
    log_.Note(SoundLog::Event::HandOver, oldRate, rate);
    const std::string sink = handOverSink_;
    handOverSink_.clear();
    OpenStream(rate, sink, true);
}

void PulseSoundPlayer::Retire()
{
    DropRetired(); // a hand-over right after another: the older one goes now
    // Nothing more is asked of the old stream, and what was is not wanted.
    Detach(stream_.get());
    timing_.Cancel();
    check_.Cancel();
    retired_ = std::move(stream_);
    retiredDrain_ = PulseOperation(pa_stream_drain(
        retired_.get(),
        [](pa_stream*, int, void* self) {
            auto* player = static_cast<PulseSoundPlayer*>(self);
            player->retiredDrain_.Answered();
            player->retiredDrained_ = true;
            player->DropRetired();
        },
        this));
    retireTimer_.ArmIn(kRetireLimitUsec);
}

void PulseSoundPlayer::DropRetired()
{
    if (retired_)
        log_.Note(SoundLog::Event::RetiredGone, retiredDrained_ ? 1 : 0);
    retiredDrained_ = false;
    retireTimer_.Disarm();
    retiredDrain_.Cancel();
    Disconnect(retired_.get());
    retired_.reset();
    if (closing_)
        connection_.Signal(); // a close may wait for this fade (FadeOutAndDrain)
}

void PulseSoundPlayer::DropStreams()
{
    DropRetired();
    handOverTiming_.Cancel();
    // A hand-over that was still asking goes with it: the next stream is
    // set up from scratch for whatever rate it opens at.
    handOverRate_ = 0;
    handOverSink_.clear();
    timing_.Cancel();
    check_.Cancel();
    drain_.Cancel();
    rewrite_ = false;
    rewriting_.store(false, std::memory_order_relaxed);
    Detach(stream_.get());
    Disconnect(stream_.get());
    stream_.reset();
}

void PulseSoundPlayer::FadeOutAndDrain()
{
    const bool playing = stream_ && !corked_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
    // In the middle of a hand-over the old stream's fade is queued and the
    // new stream has not started: that fade is what the close must let
    // play. A stream that never started has nothing to fade.
    if (!playing && !retired_)
        return;
    closing_ = true;
    PulseTimer limit;
    limit.Make(
        connection_.Api(), [](void* self) { static_cast<PulseSoundPlayer*>(self)->Closed(); }, this);
    limit.ArmIn(std::uint64_t(std::chrono::microseconds(kCloseLimit).count()));
    if (!playing) {
        // The old stream's drain, or the hand-over's own limit
        // (kRetireLimitUsec), lets it go: its fade follows the queue it had.
        while (retired_)
            connection_.Wait();
        log_.Note(SoundLog::Event::Closed, 1);
        return;
    }
    core_.Stop();
    if (rewrite_) {
        // Fade out now rather than behind the queue.
        RequestSplice();
    } else {
        Drain(history_.Splice(history_.End()));
    }
    while (!closed_)
        connection_.Wait();
    // A new stream that had only begun its silent lead-in drains long
    // before the old one of a hand-over has played its queue and fade;
    // letting the old one go with it would cut the old output mid-tone.
    while (retired_)
        connection_.Wait();
    log_.Note(SoundLog::Event::Closed, drained_ ? 1 : 0);
}

void PulseSoundPlayer::Drain(std::int64_t at)
{
    // The fade must be in the queue whatever was rewritten: a rewrite
    // that found nothing left to replace wrote nothing.
    const std::int64_t fadeEnd =
        at + std::int64_t(std::lround((loopsynth::RenderTimes::kFadeOut + 0.002) *
                                      deviceRate_.load(std::memory_order_relaxed)));
    if (history_.End() < fadeEnd)
        WriteRendered(std::size_t(fadeEnd - history_.End()), 0, PA_SEEK_RELATIVE);
    drain_ = PulseOperation(pa_stream_drain(stream_.get(), &StreamReply<&PulseSoundPlayer::OnDrained>, this));
    if (!drain_)
        Closed();
}

void PulseSoundPlayer::OnDrained(int success)
{
    drain_.Answered();
    drained_ = success != 0;
    Closed();
}

void PulseSoundPlayer::Closed()
{
    closed_ = true;
    connection_.Signal();
}

} // namespace platform
