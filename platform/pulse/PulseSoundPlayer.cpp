#include "platform/pulse/PulseSoundPlayer.h"
#include "platform/SoundStreamConstants.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <cstdlib>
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
// A stream that replaces a lost one opens with this much silence: a server
// may drop the head of a stream that arrives behind where its sink has
// already rendered (the lost stream's new sink has been seen to), and what
// it drops must be silence, not the fade-in.
constexpr double kReplacementLeadInSeconds = 0.025;
// After a fade, silence is written for as long as the sink holds rendered
// audio, and this more: the drain ends when the server has taken the
// queue, and a stream let go then takes back from the sink what it had not
// played yet, which would be the fade.
constexpr pa_usec_t kFadeTailUsec = 5 * PA_USEC_PER_MSEC;
// A request that comes this much later than the queue lasts means the
// queue ran out: past a wake-up's lateness on a busy machine.
constexpr std::int64_t kStallSlack = 20'000'000;
constexpr double kLeastLeadInSeconds = 0.012;
// A sink's latency as the server reports it, at most: a fade's tail and
// the close's fade are placed past it, and a nonsense figure must not put
// them seconds out.
constexpr pa_usec_t kMaxSinkUsec = 200 * PA_USEC_PER_MSEC;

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

// The monotonic clock the policies' times are on.
std::int64_t Now() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends the stream on the server, unless it has ended there already.
void EndOnServer(pa_stream* stream)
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

std::string PulseSoundPlayer::EnvironmentSink()
{
    const char* sink = std::getenv("PULSE_SINK");
    return sink != nullptr ? sink : "";
}

PulseSoundPlayer::PulseSoundPlayer() : PulseSoundPlayer(Options{}) {}

PulseSoundPlayer::PulseSoundPlayer(Options options)
    : options_(std::move(options)),
      connection_(*this, {options_.server, options_.applicationName, options_.applicationId,
                          options_.applicationIcon, options_.sink})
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
    wakeTimer_.Make(
        api,
        [](void* self) {
            static_cast<PulseSoundPlayer*>(self)->OnWakeTimer();
        },
        this);
    Tell([this](player::Time now) { output_.Begin(now); });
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
    Tell([this](player::Time now) { output_.Close(now); });
    while (output_.CurrentPhase() != player::Phase::Closed)
        connection_.Wait();
    log_.Note(SoundLog::Event::Closed, closeDrained_ ? 1 : 0);
    // Nothing of the player's is left on the mainloop, and once the
    // connection is closed no callback reaches it.
    wakeEvent_.reset();
    lookTimer_.Reset();
    wakeTimer_.Reset();
    connection_.Close();
    connection_.Unlock();
    connection_.Stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

template <typename Call>
void PulseSoundPlayer::Tell(Call call)
{
    telling_ = true;
    call(player::Time(Now()));
    telling_ = false;
    const player::Phase phase = output_.CurrentPhase();
    switch (phase) {
    case player::Phase::Unavailable:
        state_.store(Connection::Unavailable, std::memory_order_release);
        answered_.store(true, std::memory_order_release);
        break;
    case player::Phase::Playing:
    case player::Phase::HandingOver:
    case player::Phase::Reopening:
        state_.store(Connection::Ready, std::memory_order_release);
        break;
    default:
        // Connecting and opening leave it as it was: the start's, or no
        // server since it was lost.
        break;
    }
    handOvers_.store(output_.HandOvers(), std::memory_order_relaxed);
    if (phase == player::Phase::Closed)
        connection_.Signal(); // the destructor waits for it
}

PulseSoundPlayer::Stream* PulseSoundPlayer::Find(player::StreamId id) noexcept
{
    for (Stream& stream : streams_) {
        if (id != 0 && stream.id == id)
            return &stream;
    }
    return nullptr;
}

PulseSoundPlayer::Stream* PulseSoundPlayer::Find(const pa_stream* stream) noexcept
{
    for (Stream& slot : streams_) {
        if (slot.id != 0 && slot.pa.get() == stream)
            return &slot;
    }
    return nullptr;
}

PulseSoundPlayer::Stream* PulseSoundPlayer::Fed() noexcept
{
    for (Stream& stream : streams_) {
        if (stream.id != 0 && (stream.sound == Sound::Playing || stream.sound == Sound::Fading))
            return &stream;
    }
    return nullptr;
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
    const bool look = policy_.Changed(Now());
    if (!awaitingStart_.load(std::memory_order_relaxed) && (!look || !rewriting_.load(std::memory_order_relaxed)))
        return;
    Wake();
}

void PulseSoundPlayer::Wake() noexcept
{
    if (wakeFd_ < 0)
        return;
    const std::uint64_t one = 1;
    // Non-blocking: a full counter already means "look".
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void PulseSoundPlayer::OnWakeTimer()
{
    Tell([this](player::Time now) { output_.Tick(now); });
}

void PulseSoundPlayer::OnWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    for (Stream& stream : streams_) {
        if (stream.id != 0 && stream.sound == Sound::Played) {
            const player::StreamId id = stream.id;
            Tell([this, id](player::Time now) { output_.FadePlayed(now, id); });
        }
    }
    StartIfDue();
    RewriteIfDue();
}

// --- The policy's commands --------------------------------------------------

bool PulseSoundPlayer::Connect()
{
    // A failure at once comes back through ConnectionLost inside this
    // call, which leaves it to the answer here.
    connection_.Connect();
    pa_context* context = connection_.Context();
    return context != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

void PulseSoundPlayer::Disconnect()
{
    for (Stream& stream : streams_)
        Drop(stream.id);
    connection_.Close();
}

void PulseSoundPlayer::AskDefault()
{
    connection_.AskDefault();
}

void PulseSoundPlayer::WakeAt(player::Time when)
{
    if (when == player::kNever) {
        wakeTimer_.Disarm();
        return;
    }
    const std::int64_t left = std::max<std::int64_t>(when - Now(), 0);
    wakeTimer_.ArmIn(std::uint64_t(left / 1000 + 1));
}

bool PulseSoundPlayer::Open(player::StreamId id, const player::Output& output, player::Entry entry)
{
    Stream* slot = nullptr;
    for (Stream& stream : streams_) {
        if (stream.id == 0)
            slot = &stream;
    }
    if (slot == nullptr || connection_.Context() == nullptr)
        return false;
    std::uint32_t rate = output.rate != 0 ? output.rate : connection_.ServerRate();
    if (rate == 0)
        rate = 48000;
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = rate;
    format.channels = 2;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);

    // On a sink the user chose, a mixer may move the stream on; on the
    // default it stays where it is: PulseAudio moves a stream on the old
    // default to the new one itself, cutting it mid-wave and playing what
    // was queued for one sink on the other, so the player follows the
    // default itself (a hand-over) and the server must not.
    const bool routed = !output.sink.empty() &&
                        (output.sink == options_.sink || output_.ChosenBy() == player::Chooser::User);
    // A test signal, by role: a policy may route or duck it as such.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "tone");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "test");
    // What PA_STREAM_DONT_MOVE says, as PipeWire's session manager reads it.
    if (!routed)
        pa_proplist_sets(props, "node.dont-reconnect", "true");
    // PipeWire's pulse server hands these to its channel mixer, which
    // would otherwise sum the two sides into a mono sink (+3 dB) rather
    // than play their mean, as PulseAudio does; PulseAudio ignores them.
    pa_proplist_sets(props, "channelmix.normalize", "true");
    pa_proplist_sets(props, "channelmix.upmix", "false");
    std::unique_ptr<pa_stream, StreamDeleter> stream(
        pa_stream_new_with_proplist(connection_.Context(), "tone", &format, &map, props));
    pa_proplist_free(props);
    if (!stream)
        return false;

    pa_stream_set_state_callback(
        stream.get(),
        [](pa_stream* s, void* self) {
            auto* owner = static_cast<PulseSoundPlayer*>(self);
            if (Stream* found = owner->Find(s))
                owner->OnStreamState(*found);
        },
        this);
    pa_stream_set_write_callback(
        stream.get(),
        [](pa_stream* s, std::size_t bytes, void* self) {
            auto* owner = static_cast<PulseSoundPlayer*>(self);
            if (Stream* found = owner->Find(s))
                owner->OnWritable(*found, bytes);
        },
        this);
    pa_stream_set_moved_callback(
        stream.get(),
        [](pa_stream* s, void* self) {
            auto* owner = static_cast<PulseSoundPlayer*>(self);
            if (Stream* found = owner->Find(s))
                owner->OnMoved(*found);
        },
        this);
    pa_stream_set_underflow_callback(
        stream.get(),
        [](pa_stream* s, void* self) {
            auto* owner = static_cast<PulseSoundPlayer*>(self);
            if (Stream* found = owner->Find(s))
                owner->OnUnderflow(*found);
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
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (!output.sink.empty() && !routed)
        flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    // On a sink of more channels the server's remix would copy the tone
    // to its rear, centre and side channels too (at the front pair's
    // level): mapped by index instead, it lands on the front pair alone.
    // A mono sink keeps the remix, which plays the mean of the two sides.
    if (output.sink == connection_.DefaultSink() && connection_.DefaultSinkLeadsWithFrontPair())
        flags = pa_stream_flags_t(flags | PA_STREAM_NO_REMIX_CHANNELS);
    const char* sink = output.sink.empty() ? nullptr : output.sink.c_str();
    if (pa_stream_connect_playback(stream.get(), sink, &attr, flags, nullptr, nullptr) < 0) {
        Detach(stream.get());
        return false;
    }
    if (entry == player::Entry::AfterFade)
        log_.Note(SoundLog::Event::HandOver, deviceRate_.load(std::memory_order_relaxed), rate);
    slot->id = id;
    slot->pa = std::move(stream);
    slot->rate = rate;
    slot->sink = output.sink;
    slot->entry = entry;
    slot->routed = routed;
    slot->sound = Sound::Waiting;
    deviceRate_.store(rate, std::memory_order_release);
    // Rewriting starts a little past where the sink reads, which any
    // server can take; whether this one does is checked on the first
    // rewrite (OnRewriteChecked). Not on PipeWire's pulse server: its
    // graph takes a whole period from the stream at each cycle and rewinds
    // nothing, so a rewrite would have to guess a period ahead, and one
    // that a cycle overtook clicked. There changes join the queue's end
    // (a PipeWire desktop plays through the native player anyway).
    rewriting_.store(options_.rewriteQueued && !sharedGraph_, std::memory_order_relaxed);
    awaitingStart_.store(true, std::memory_order_relaxed);
    return true;
}

void PulseSoundPlayer::FadeOut(player::StreamId id)
{
    Stream* stream = Find(id);
    if (stream == nullptr)
        return;
    if (stream->sound == Sound::Waiting) {
        // It never sounded: nothing to fade, which the policy hears on the
        // next wake (not inside its own call).
        stream->sound = Sound::Played;
        Wake();
        return;
    }
    if (stream->sound != Sound::Playing)
        return;
    // Where the server reads decides when the fade is heard; the rewrites
    // of this stream are over.
    stream->sound = Sound::Fading;
    timing_.Cancel();
    check_.Cancel();
    stream->askedAt = Now();
    stream->ask = PulseOperation(pa_stream_update_timing_info(
        stream->pa.get(),
        [](pa_stream* s, int success, void* self) {
            auto* owner = static_cast<PulseSoundPlayer*>(self);
            if (Stream* found = owner->Find(s))
                owner->OnFadeTiming(*found, success);
        },
        this));
    if (!stream->ask)
        OnFadeTiming(*stream, 0);
}

void PulseSoundPlayer::OnFadeTiming(Stream& stream, int success)
{
    stream.ask.Answered();
    const std::uint32_t rate = stream.rate;
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream.pa.get()) : nullptr;
    const std::int64_t end = history_.End();
    // Where the server reads; without an answer, assume the whole queue
    // is still ahead.
    std::int64_t read = end;
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream.pa.get()))
        read -= std::int64_t(granted->tlength / kFrameBytes);
    const bool known = timing != nullptr && !timing->read_index_corrupt;
    if (known) {
        read = (timing->read_index + std::int64_t(kFrameBytes) - 1) / std::int64_t(kFrameBytes) +
               AnswerAge(stream.askedAt) / 1000 * std::int64_t(rate) / 1'000'000;
    }
    const pa_usec_t sinkUsec = timing != nullptr ? std::min<pa_usec_t>(timing->sink_usec, kMaxSinkUsec) : kSinkLatency;
    // A hand-over's fade goes at the end of the old stream's queue, never
    // over queued audio: a rewrite races the sink, and one that came late
    // (a busy machine: measured in the sanitizer builds) clicked on the old
    // output before its fade. Following an output is no change the user
    // times to the millisecond. The close's fade is what the user waits
    // for: where the server takes rewrites it starts past all the sink
    // holds, whether or not the sink can take that back.
    std::int64_t from = end;
    if (rewrite_ && known && output_.CurrentPhase() == player::Phase::Closing) {
        const std::int64_t age = AnswerAge(stream.askedAt) + std::int64_t(sinkUsec) * 1000;
        from = policy_.SpliceFrom((timing->read_index + std::int64_t(kFrameBytes) - 1) / std::int64_t(kFrameBytes),
                                  age, rate, policy_.Crowded());
    }
    const std::int64_t at = history_.Splice(from);
    core_.Renderer().FadeOutOutput();
    const std::int64_t fadeEnd =
        at + std::int64_t(std::lround((loopsynth::RenderTimes::kFadeOut + kHandOverGuardSeconds) * rate));
    // Silence follows for as long as the sink holds rendered audio (see
    // kFadeTailUsec), and over whatever was queued past the fade.
    const std::int64_t tail = std::int64_t((sinkUsec + kFadeTailUsec) * rate / PA_USEC_PER_SEC);
    const std::int64_t last = std::max(end, fadeEnd + tail);
    // Only the fade is rendered before it is sent, and the silence after
    // it is written as such: rendering the whole queue it replaces (a
    // quarter of a second) took long enough on a slow machine (5-10 ms in
    // the thread sanitizer's build) for the sink to read past the splice
    // meanwhile, and the close was a cut.
    const bool splice = at < end;
    if (WriteRendered(stream.pa.get(), std::size_t(fadeEnd - at), splice ? at * std::int64_t(kFrameBytes) : 0,
                      splice ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE))
        WriteSilence(stream.pa.get(), std::size_t(last - fadeEnd));
    // When the fade will have been heard: what is queued before its end,
    // then, on PulseAudio, the sink's latency too, since a sink rewinds
    // for a new stream, which may then be heard at once, ahead of what it
    // had already rendered. PipeWire's graph takes a new stream at its
    // next cycle, behind the same latency as the old one's fade: counting
    // that latency twice would only lengthen the silence.
    std::int64_t ahead = std::max<std::int64_t>(fadeEnd - std::max(read, std::int64_t(0)), 0) * 1'000'000'000 / rate;
    if (timing != nullptr && !sharedGraph_)
        ahead += std::int64_t(timing->sink_usec) * 1000;
    fadeHeardAt_ = Now() + ahead;
    Unfeed();
    stream.sound = Sound::Faded;
    stream.ask = PulseOperation(pa_stream_drain(
        stream.pa.get(),
        [](pa_stream* s, int success, void* self) {
            auto* owner = static_cast<PulseSoundPlayer*>(self);
            if (Stream* found = owner->Find(s))
                owner->OnDrained(*found, success);
        },
        this));
    if (!stream.ask) {
        stream.sound = Sound::Played;
        Wake();
    }
    // The stream that follows may start now.
    StartIfDue();
}

void PulseSoundPlayer::OnDrained(Stream& stream, int success)
{
    stream.ask.Answered();
    stream.sound = Sound::Played;
    if (output_.CurrentPhase() == player::Phase::Closing && stream.id == output_.Current())
        closeDrained_ = success != 0;
    const player::StreamId id = stream.id;
    Tell([this, id](player::Time now) { output_.FadePlayed(now, id); });
}

void PulseSoundPlayer::Drop(player::StreamId id)
{
    Stream* stream = Find(id);
    if (stream == nullptr)
        return;
    if (stream->sound == Sound::Faded || (stream->sound == Sound::Played && stream->id != output_.Current()))
        log_.Note(SoundLog::Event::RetiredGone, stream->sound == Sound::Played ? 1 : 0);
    if (stream->sound == Sound::Playing || stream->sound == Sound::Fading)
        Unfeed();
    // Nothing more is asked of it, and what was is not wanted.
    stream->ask.Cancel();
    Detach(stream->pa.get());
    EndOnServer(stream->pa.get());
    *stream = Stream{};
}

void PulseSoundPlayer::Unfeed()
{
    timing_.Cancel();
    check_.Cancel();
    resync_.Cancel();
    rewrite_ = false;
}

// --- Playing ----------------------------------------------------------------

void PulseSoundPlayer::StartIfDue()
{
    Stream* stream = Find(output_.Current());
    if (stream == nullptr || stream->sound != Sound::Waiting || Fed() != nullptr ||
        pa_stream_get_state(stream->pa.get()) != PA_STREAM_READY || !core_.Renderer().HasSomethingToPlay())
        return;
    const std::size_t bytes = pa_stream_writable_size(stream->pa.get());
    if (bytes == std::size_t(-1) || bytes < kFrameBytes)
        return;
    const std::uint32_t rate = stream->rate;
    // The program's start has kLeastLeadInSeconds of silence; a stream
    // after a loss kReplacementLeadInSeconds, which the lost stream's
    // new sink has been seen to need; one after a fade stays silent until
    // that fade has been heard.
    double leadIn = kLeastLeadInSeconds;
    if (stream->entry == player::Entry::AfterGap)
        leadIn = kReplacementLeadInSeconds;
    else if (stream->entry == player::Entry::AfterFade)
        leadIn = std::max(leadIn, double(fadeHeardAt_ - Now()) / 1e9 + kHandOverGuardSeconds);
    // Nothing renders into this stream yet, and the stream before has had
    // its fade written: this is the one place the history may grow, to
    // the rate now known.
    core_.Renderer().SetDeviceRate(rate);
    core_.Renderer().Restart(leadIn);
    history_.Cover(std::size_t(rate) * kHistoryMilliseconds / 1000,
                   (kHistoryKeptGainsAt192k * rate + 191999) / 192000);
    history_.Reset(0);
    // As Open found it, for this stream.
    rewrite_ = rewriting_.load(std::memory_order_relaxed);
    rewriteChecked_ = false;
    askedAt_ = Now();
    stream->sound = Sound::Playing;
    // The lead-in and the fade-in are queued before the stream plays at
    // all: its first sample is the fade's, and nothing needs rewriting
    // (or the sink rewinding) to get the tone in, however late it came.
    history_.Splice(history_.End()); // the tone from the first frame on
    if (!WriteRendered(stream->pa.get(), bytes / kFrameBytes, 0, PA_SEEK_RELATIVE))
        return;
    awaitingStart_.store(false, std::memory_order_relaxed);
    if (pa_operation* uncork = pa_stream_cork(stream->pa.get(), 0, nullptr, nullptr))
        pa_operation_unref(uncork); // nothing to wait for: the data is there
    log_.Note(SoundLog::Event::Started, rate);
}

void PulseSoundPlayer::OnWritable(Stream& stream, std::size_t bytes)
{
    // Runs on the mainloop thread with its lock held. The renderer is
    // wait-free and allocation-free with a bounded cost per frame, and the
    // UI thread never takes this lock during playback, so rendering right
    // here costs less latency than waking a separate render thread.
    if (stream.sound == Sound::Waiting) {
        StartIfDue();
        return;
    }
    if (stream.sound != Sound::Playing && stream.sound != Sound::Fading) {
        // The fade and what follows it are queued; more would keep the
        // drain from ending.
        return;
    }
    const std::int64_t now = Now();
    const std::int64_t asked = std::exchange(askedAt_, now);
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream.pa.get());
    if (granted != nullptr && stream.sound == Sound::Playing &&
        now - asked > std::int64_t(granted->tlength / kFrameBytes) * 1'000'000'000 / stream.rate + kStallSlack) {
        // Nothing was asked for longer than the queue lasts: it ran out (a
        // stall of the machine or of the server), and the server cut the
        // tone there and read on through silence. What is written behind
        // its read index is dropped, so the tone would come back from the
        // middle of what is written now, at full level: it goes where the
        // server reads, from silence with a fade-in, as after any gap.
        core_.Renderer().Restart(kLeastLeadInSeconds);
        timing_.Cancel();
        if (WriteRendered(stream.pa.get(), bytes / kFrameBytes, 0, PA_SEEK_RELATIVE_ON_READ)) {
            // The history's frame numbers (which a rewrite and a fade's
            // timing go by) are the server's again once it says where the
            // queue now ends.
            resync_ = PulseOperation(pa_stream_update_timing_info(
                stream.pa.get(), &StreamReply<&PulseSoundPlayer::OnResynced>, this));
            if (!resync_)
                rewrite_ = false;
        }
        return;
    }
    if (core_.Renderer().HasUpdate()) {
        if (!rewrite_ || stream.sound != Sound::Playing) {
            // Changes join at the queue's end. Only then: a splice is as
            // far back as a later rewrite can reach.
            history_.Splice(history_.End());
        } else {
            // The change waits for its rewrite, which replaces this write
            // from just past where the sink reads.
            RewriteIfDue();
        }
    }
    WriteRendered(stream.pa.get(), bytes / kFrameBytes, 0, PA_SEEK_RELATIVE);
}

void PulseSoundPlayer::OnUnderflow(Stream&)
{
    const std::uint64_t n = underflows_.fetch_add(1, std::memory_order_relaxed) + 1;
    log_.Note(SoundLog::Event::Underflow, std::int64_t(n));
}

void PulseSoundPlayer::OnResynced(int success)
{
    resync_.Answered();
    Stream* fed = Fed();
    const pa_timing_info* timing = success && fed != nullptr ? pa_stream_get_timing_info(fed->pa.get()) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt) {
        rewrite_ = false; // where the queue ends is not known: appending from now on
        return;
    }
    history_.Reset(timing->write_index / std::int64_t(kFrameBytes));
}

void PulseSoundPlayer::OnMoved(Stream& stream)
{
    const char* name = pa_stream_get_device_name(stream.pa.get());
    if (name == nullptr || stream.sink == name)
        return;
    // Only a stream on a sink the user chose may be moved (see Open): the
    // tone stays where the user sends it next, at that sink's rate.
    stream.sink = name;
    const player::StreamId id = stream.id;
    const player::Output output{stream.sink, stream.rate};
    Tell([this, id, &output](player::Time now) { output_.UserMoved(now, id, output, true); });
    connection_.CheckSink();
}

void PulseSoundPlayer::OnStreamState(Stream& stream)
{
    const player::StreamId id = stream.id;
    switch (pa_stream_get_state(stream.pa.get())) {
    case PA_STREAM_READY: {
        const std::uint32_t index = pa_stream_get_device_index(stream.pa.get());
        if (const char* sinkName = pa_stream_get_device_name(stream.pa.get()))
            stream.sink = sinkName;
        log_.Note(SoundLog::Event::StreamReady, stream.rate, index != PA_INVALID_INDEX ? std::int64_t(index) : -1,
                  stream.sink);
        if (log_.Enabled()) {
            if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream.pa.get()))
                log_.Note(SoundLog::Event::BufferGranted, granted->tlength, granted->minreq);
        }
        const player::Output output{stream.sink, stream.rate};
        const bool routed = stream.routed;
        Tell([this, id, routed, &output](player::Time now) {
            output_.StreamReady(now, id, output);
            // The sink the user chose at start is kept as a move would be.
            if (routed && output_.ChosenBy() == player::Chooser::Default)
                output_.UserMoved(now, id, output, true);
        });
        // The sink may have changed between asking and connecting, and so
        // may the default.
        connection_.CheckSink();
        connection_.AskDefault();
        StartIfDue();
        break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (connection_.Context() != nullptr && pa_context_get_state(connection_.Context()) == PA_CONTEXT_READY) {
            log_.Note(SoundLog::Event::StreamLost, connection_.ErrorCode());
            Tell([this, id](player::Time now) { output_.StreamLost(now, id); });
        } else {
            connection_.Fail(connection_.ErrorText());
        }
        break;
    default:
        break;
    }
}

// --- Changes to what plays: rewriting the queue ------------------------------

void PulseSoundPlayer::RewriteIfDue()
{
    const Stream* fed = Fed();
    if (!rewrite_ || resync_ || fed == nullptr || fed->sound != Sound::Playing ||
        pa_stream_get_state(fed->pa.get()) != PA_STREAM_READY || !core_.Renderer().HasUpdate())
        return;
    const std::int64_t now = Now();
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
    const std::int64_t left = when - Now();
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
    timingAskedAt_ = Now();
    timing_ = PulseOperation(
        pa_stream_update_timing_info(Fed()->pa.get(), &StreamReply<&PulseSoundPlayer::OnTimingInfo>, this));
    if (!timing_)
        history_.Splice(history_.End()); // no answer to wait for: append
}

void PulseSoundPlayer::OnRewriteChecked(int success)
{
    check_.Answered();
    const Stream* fed = Fed();
    const pa_timing_info* timing = success && fed != nullptr ? pa_stream_get_timing_info(fed->pa.get()) : nullptr;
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
    Stream* fed = Fed();
    if (fed == nullptr)
        return;
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(fed->pa.get()) : nullptr;
    const std::int64_t end = history_.End();
    std::int64_t from = end;
    if (timing != nullptr && !timing->read_index_corrupt) {
        const std::int64_t age = AnswerAge(timingAskedAt_);
        from = policy_.SpliceFrom((timing->read_index + std::int64_t(kFrameBytes) - 1) / std::int64_t(kFrameBytes),
                                  age, deviceRate_.load(std::memory_order_relaxed), policy_.Crowded());
    }
    const std::int64_t at = history_.Splice(from);
    if (at < end) {
        policy_.Rewrote(Now());
        rewrites_.fetch_add(1, std::memory_order_relaxed);
        log_.Note(SoundLog::Event::Rewrite, at, end - at);
        WriteRendered(fed->pa.get(), std::size_t(end - at), at * std::int64_t(kFrameBytes), PA_SEEK_ABSOLUTE);
        if (!rewriteChecked_ && !check_) {
            // Whether the server took the write where it was meant to go
            // shows in where it says the queue now ends (a question under
            // way is answered after this write, so it tells for it too).
            check_ = PulseOperation(pa_stream_update_timing_info(
                fed->pa.get(), &StreamReply<&PulseSoundPlayer::OnRewriteChecked>, this));
        }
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
    const std::int64_t age = Now() - askedAt;
    return std::clamp<std::int64_t>(age, 0, RewritePolicy::kMaxAnswerAge);
}

bool PulseSoundPlayer::WriteRendered(pa_stream* stream, std::size_t frames, std::int64_t offset, int seek)
{
    return Write(stream, frames, offset, seek, true);
}

bool PulseSoundPlayer::WriteSilence(pa_stream* stream, std::size_t frames)
{
    return Write(stream, frames, 0, PA_SEEK_RELATIVE, false);
}

bool PulseSoundPlayer::Write(pa_stream* stream, std::size_t frames, std::int64_t offset, int seek, bool rendered)
{
    while (frames != 0) {
        void* data = nullptr;
        std::size_t size = frames * kFrameBytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr)
            return false;
        size = std::min(size - size % kFrameBytes, frames * kFrameBytes);
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return false;
        }
        if (rendered)
            history_.Append(static_cast<float*>(data), size / kFrameBytes);
        else
            std::memset(data, 0, size);
        if (pa_stream_write(stream, data, size, nullptr, offset, pa_seek_mode_t(seek)) < 0) {
            // The history has counted frames the server never got, so its
            // positions no longer name the server's: no more rewrites on
            // this stream (which is failing anyway; its state callback
            // takes it from here).
            if (rendered) {
                rewrite_ = false;
                rewriting_.store(false, std::memory_order_relaxed);
            }
            return false;
        }
        offset = 0;
        seek = PA_SEEK_RELATIVE;
        frames -= size / kFrameBytes;
    }
    return true;
}

// --- What the server says ---------------------------------------------------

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
    // The sink the user chose at start, if the server has it, stands in
    // for the default, and is kept once its stream is ready (OnStreamState).
    const std::string sink = connection_.ChosenSink().empty() ? connection_.DefaultSink() : connection_.ChosenSink();
    Tell([this, rate, &sink](player::Time now) {
        output_.ServerUp(now);
        output_.DefaultSink(now, sink, rate);
    });
}

bool PulseSoundPlayer::ConnectionLost()
{
    log_.Note(SoundLog::Event::Failed, connection_.ErrorCode());
    const bool closing = output_.CurrentPhase() == player::Phase::Closing ||
                         output_.CurrentPhase() == player::Phase::Closed;
    // Inside Connect, the policy's own call: Connect answers it.
    if (!telling_)
        Tell([this](player::Time now) { output_.ServerLost(now); });
    return !closing;
}

std::uint32_t PulseSoundPlayer::PlayingSink() const
{
    for (const Stream& stream : streams_) {
        if (stream.id != 0 && stream.id == output_.Current() &&
            pa_stream_get_state(stream.pa.get()) == PA_STREAM_READY)
            return pa_stream_get_device_index(stream.pa.get());
    }
    return PA_INVALID_INDEX;
}

void PulseSoundPlayer::SinkKnown(std::uint32_t index, std::uint32_t rate, const char*)
{
    const Stream* stream = Find(output_.Current());
    if (stream == nullptr || rate == 0 || rate == stream->rate ||
        pa_stream_get_state(stream->pa.get()) != PA_STREAM_READY ||
        index != pa_stream_get_device_index(stream->pa.get()))
        return;
    // A stream at any other rate than its sink's is resampled by the
    // server: the policy hands over to one at the sink's own rate.
    const player::StreamId id = stream->id;
    Tell([this, id, rate](player::Time now) { output_.SinkRate(now, id, rate); });
}

void PulseSoundPlayer::DefaultSinkKnown(const std::string& name, std::uint32_t rate)
{
    Tell([this, rate, &name](player::Time now) { output_.DefaultSink(now, name, rate); });
}

void PulseSoundPlayer::PlayingSinkGone()
{
    const Stream* stream = Find(output_.Current());
    if (stream == nullptr)
        return;
    // The server ends the stream too, but it may first have moved what was
    // queued elsewhere: gone now, it cannot be.
    const std::string sink = stream->sink;
    Tell([this, &sink](player::Time now) { output_.SinkGone(now, sink); });
}

} // namespace platform
