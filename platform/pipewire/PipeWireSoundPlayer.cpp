#include "platform/pipewire/PipeWireSoundPlayer.h"
#include "platform/SoundStreamConstants.h"
#include "platform/pipewire/PipeWireProbe.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The fade's frames are in a buffer the sink consumes at the latest in
// the cycle after the one that filled it; one more is margin. Only then is
// the old stream let go: the next one does not wait for that, it starts as
// soon as the fade has been rendered (see Process).
constexpr std::uint32_t kCyclesAfterFade = 2;
// A stream that cannot play its fade (its sink stalled or gone) is let
// go after this.
constexpr auto kFadeLimit = std::chrono::milliseconds(200);
// How long an unplugged sink's stream waits for the session manager to
// name a new default before letting it choose.
constexpr auto kReopenWait = std::chrono::milliseconds(300);
// While a fade is under way the loop thread looks at it this often, and
// while a stream waits for a default sink to be named, at this. The rest
// of the time the loop thread sleeps: a change of the graph's rate is
// signalled by the audio thread, and the idle look is only a backstop
// (every wake-up of a thread is a share of what playing costs).
constexpr auto kFadePoll = std::chrono::milliseconds(2);
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
constexpr auto kIdlePoll = std::chrono::milliseconds(1000);
// Hand-overs to the graph's rate that may follow one another without the
// stream's rate ever matching the graph's.
constexpr unsigned kRateHandOversInARow = 3;

void Arm(pw_thread_loop* loop, spa_source* timer, std::chrono::nanoseconds in, std::chrono::nanoseconds every = {})
{
    if (timer == nullptr)
        return;
    in = std::max(in, std::chrono::nanoseconds(1));
    timespec value{time_t(in.count() / 1'000'000'000), long(in.count() % 1'000'000'000)};
    timespec interval{time_t(every.count() / 1'000'000'000), long(every.count() % 1'000'000'000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &interval, false);
}

void Unhook(spa_hook& hook)
{
    if (hook.link.next != nullptr)
        spa_hook_remove(&hook);
    hook = spa_hook{};
}

// default.audio.sink's value: {"name":"<node.name>"}.
std::string NameInJson(const char* json)
{
    if (json == nullptr)
        return {};
    const char* key = std::strstr(json, "\"name\"");
    if (key == nullptr)
        return {};
    const char* open = std::strchr(key + 6, '"');
    if (open == nullptr)
        return {};
    std::string name;
    for (const char* c = open + 1; *c != '\0' && *c != '"'; ++c) {
        if (*c == '\\' && c[1] != '\0')
            ++c;
        name += *c;
    }
    return name;
}

std::uint32_t RateIn(const char* value)
{
    if (value == nullptr)
        return 0;
    const long rate = std::strtol(value, nullptr, 10);
    return rate > 0 && rate <= 768000 ? std::uint32_t(rate) : 0;
}

pw_properties* RemoteProperties(const std::string& remote)
{
    return remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
}

} // namespace

void PipeWireSoundPlayer::LoopDeleter::operator()(pw_thread_loop* p) const noexcept { pw_thread_loop_destroy(p); }
void PipeWireSoundPlayer::ContextDeleter::operator()(pw_context* p) const noexcept { pw_context_destroy(p); }
void PipeWireSoundPlayer::CoreDeleter::operator()(pw_core* p) const noexcept { pw_core_disconnect(p); }
void PipeWireSoundPlayer::RegistryDeleter::operator()(pw_registry* p) const noexcept
{
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p));
}
void PipeWireSoundPlayer::MetadataDeleter::operator()(pw_metadata* p) const noexcept
{
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p));
}
void PipeWireSoundPlayer::StreamDeleter::operator()(pw_stream* p) const noexcept { pw_stream_destroy(p); }
void PipeWireSoundPlayer::TimerDeleter::operator()(spa_source* p) const noexcept
{
    pw_loop_destroy_source(pw_thread_loop_get_loop(loop), p);
}

bool PipeWireSoundPlayer::DaemonAnswers(const std::string& remote)
{
    return PipeWireDaemonListens(remote);
}

PipeWireSoundPlayer::PipeWireSoundPlayer() : PipeWireSoundPlayer(Options{}) {}

PipeWireSoundPlayer::PipeWireSoundPlayer(Options options) : options_(std::move(options))
{
    for (Slot& slot : slots_)
        slot.player = this;
    pw_init(nullptr, nullptr);
    loop_.reset(pw_thread_loop_new("tessamor-sound", nullptr));
    if (!loop_) {
        Unavailable("cannot start the PipeWire loop");
        return;
    }
    context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()),
                                  pw_properties_new(PW_KEY_APP_NAME, options_.applicationName.c_str(),
                                                    PW_KEY_APP_ID, options_.applicationId.c_str(),
                                                    PW_KEY_APP_ICON_NAME, options_.applicationIcon.c_str(),
                                                    nullptr),
                                  0));
    if (!context_) {
        Unavailable("cannot make a PipeWire context");
        loop_.reset();
        return;
    }
    pw_loop* loop = pw_thread_loop_get_loop(loop_.get());
    retryTimer_ = Timer(pw_loop_add_timer(
                            loop, [](void* self, std::uint64_t) { static_cast<PipeWireSoundPlayer*>(self)->OnRetry(); },
                            this),
                        TimerDeleter{loop_.get()});
    pollTimer_ = Timer(pw_loop_add_timer(
                           loop, [](void* self, std::uint64_t) { static_cast<PipeWireSoundPlayer*>(self)->OnPoll(); },
                           this),
                       TimerDeleter{loop_.get()});
    rateSignal_ = Timer(pw_loop_add_event(
                            loop, [](void* self, std::uint64_t) { static_cast<PipeWireSoundPlayer*>(self)->OnPoll(); },
                            this),
                        TimerDeleter{loop_.get()});
    signalLoop_ = loop;
    signal_ = rateSignal_.get();
    // The loop thread is not running yet: everything here is still ours.
    if (!Connect()) {
        Unavailable("no PipeWire daemon answers");
        Arm(loop_.get(), retryTimer_.get(), kRetryDelay);
    }
    PollEvery(kIdlePoll);
    pw_thread_loop_start(loop_.get());
}

PipeWireSoundPlayer::~PipeWireSoundPlayer()
{
    if (!loop_)
        return;
    pw_thread_loop_lock(loop_.get());
    closing_ = true;
    // From here on no stream takes the renderer over: a next stream that
    // has not started stays silent.
    closingAudio_.store(true, std::memory_order_seq_cst);
    // Whatever may be sounding fades: the current stream (told to, or, if
    // it never took over, saying at once that it is silent) and, during a
    // hand-over, the old stream, whose fade was asked for already.
    bool waits[2] = {false, false};
    for (unsigned i = 0; i < 2; ++i) {
        Slot& slot = slots_[i];
        if (!slot.stream || !slot.streaming || slot.lost)
            continue;
        waits[i] = true;
        if (handingOver_ && &slot == &Old())
            continue;
        slot.fadedOut.store(false, std::memory_order_relaxed);
        slot.fadeOut.store(true, std::memory_order_release);
    }
    pw_thread_loop_unlock(loop_.get());
    const auto played = [&] {
        for (unsigned i = 0; i < 2; ++i) {
            if (waits[i] && !slots_[i].fadedOut.load(std::memory_order_acquire))
                return false;
        }
        return true;
    };
    const auto limit = Clock::now() + kCloseLimit;
    while (!played() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    pw_thread_loop_lock(loop_.get());
    if (waits[0] || waits[1] || handingOver_)
        log_.Note(SoundLog::Event::Closed, played() ? 1 : 0);
    retryTimer_.reset();
    pollTimer_.reset();
    Disconnect();
    // No stream is left to signal it.
    signal_ = nullptr;
    rateSignal_.reset();
    pw_thread_loop_unlock(loop_.get());
    pw_thread_loop_stop(loop_.get());
    context_.reset();
}

bool PipeWireSoundPlayer::PlayLoop(const void* image, std::size_t size)
{
    lastImageError_ = core_.Play(image, size);
    // Kept without a daemon too: it is what its return should bring.
    if (state_.load(std::memory_order_acquire) == Connection::Unavailable)
        return false;
    return lastImageError_ == loopsynth::WavError::None;
}

void PipeWireSoundPlayer::Stop()
{
    core_.Stop();
}

void PipeWireSoundPlayer::SetLevelWord(std::uint32_t word) noexcept
{
    core_.SetLevelWord(word);
}

void PipeWireSoundPlayer::Unavailable(const char* why)
{
    state_.store(Connection::Unavailable, std::memory_order_release);
    if (!reported_) {
        reported_ = true;
        std::fprintf(stderr, "tessamor: no sound server: %s\n", why);
    }
}

bool PipeWireSoundPlayer::Connect()
{
    pwCore_.reset(pw_context_connect(context_.get(), RemoteProperties(options_.remote), 0));
    if (!pwCore_)
        return false;
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = [](void* self, std::uint32_t id, int seq) {
            static_cast<PipeWireSoundPlayer*>(self)->OnCoreDone(id, seq);
        };
        events.error = [](void* self, std::uint32_t id, int, int res, const char* message) {
            static_cast<PipeWireSoundPlayer*>(self)->OnCoreError(id, res, message);
        };
        return events;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = [](void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                           const spa_dict* props) {
            static_cast<PipeWireSoundPlayer*>(self)->OnGlobal(id, type, props);
        };
        events.global_remove = [](void* self, std::uint32_t id) {
            static_cast<PipeWireSoundPlayer*>(self)->OnGlobalRemoved(id);
        };
        return events;
    }();
    pw_core_add_listener(pwCore_.get(), &coreListener_, &coreEvents, this);
    registry_.reset(pw_core_get_registry(pwCore_.get(), PW_VERSION_REGISTRY, 0));
    if (registry_)
        pw_registry_add_listener(registry_.get(), &registryListener_, &registryEvents, this);
    // The first round trip brings the globals (and binds the metadata),
    // the second what the metadata holds: then the stream knows its sink.
    syncs_ = 0;
    setUp_ = false;
    lost_ = false;
    syncSeq_ = pw_core_sync(pwCore_.get(), PW_ID_CORE, 0);
    log_.Note(SoundLog::Event::Connected);
    if (state_.load(std::memory_order_relaxed) == Connection::Unavailable)
        state_.store(Connection::Connecting, std::memory_order_release);
    return true;
}

void PipeWireSoundPlayer::Disconnect()
{
    // Proxies first: the core takes whatever proxies are left with it.
    for (Slot& slot : slots_)
        DropStream(slot);
    handingOver_ = false;
    handingOverNow_.store(false, std::memory_order_relaxed);
    nextPending_ = false;
    reopen_ = false;
    Unhook(defaultsListener_);
    defaults_.reset();
    Unhook(settingsListener_);
    settings_.reset();
    Unhook(registryListener_);
    registry_.reset();
    Unhook(coreListener_);
    pwCore_.reset();
    sinks_.clear();
    defaultSink_.clear();
    setUp_ = false;
}

void PipeWireSoundPlayer::OnCoreDone(std::uint32_t id, int seq)
{
    if (id != PW_ID_CORE || seq != syncSeq_ || setUp_)
        return;
    if (++syncs_ < 2) {
        syncSeq_ = pw_core_sync(pwCore_.get(), PW_ID_CORE, 0);
        return;
    }
    setUp_ = true;
    // A daemon that has just started may not have named its default sink
    // yet: waiting a moment for it saves a hand-over right after.
    if (HasSink(defaultSink_))
        OpenStream(defaultSink_, 0);
    else
        Reopen({});
}

void PipeWireSoundPlayer::OnCoreError(std::uint32_t id, int res, const char* message)
{
    if (id != PW_ID_CORE || res != -EPIPE)
        return;
    // The daemon went away. The core cannot go inside its own event.
    lost_ = true;
    Unavailable(message != nullptr && *message != '\0' ? message : "the PipeWire daemon went away");
    Arm(loop_.get(), retryTimer_.get(), std::chrono::nanoseconds(1));
}

void PipeWireSoundPlayer::OnRetry()
{
    if (closing_)
        return;
    if (lost_ || !pwCore_) {
        Disconnect();
        if (!Connect()) {
            Arm(loop_.get(), retryTimer_.get(), kRetryDelay);
            return;
        }
    }
}

void PipeWireSoundPlayer::OnGlobal(std::uint32_t id, const char* type, const spa_dict* props)
{
    if (type == nullptr || props == nullptr)
        return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
        if (mediaClass == nullptr || name == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0)
            return;
        sinks_[id] = Sink{name, serial != nullptr ? std::strtoull(serial, nullptr, 10) : 0};
        if (reopen_ && defaultSink_ == name)
            OnDefaultSink(defaultSink_); // the default named before its sink came
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !registry_)
        return;
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr)
        return;
    const bool settings = std::strcmp(name, "settings") == 0;
    if (!settings && std::strcmp(name, "default") != 0)
        return;
    auto& metadata = settings ? settings_ : defaults_;
    spa_hook& listener = settings ? settingsListener_ : defaultsListener_;
    if (metadata)
        return;
    metadata.reset(static_cast<pw_metadata*>(
        pw_registry_bind(registry_.get(), id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (!metadata)
        return;
    static const pw_metadata_events defaultsEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = [](void* self, std::uint32_t subject, const char* key, const char*, const char* value) {
            static_cast<PipeWireSoundPlayer*>(self)->OnMetadata(false, subject, key, value);
            return 0;
        };
        return events;
    }();
    static const pw_metadata_events settingsEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = [](void* self, std::uint32_t subject, const char* key, const char*, const char* value) {
            static_cast<PipeWireSoundPlayer*>(self)->OnMetadata(true, subject, key, value);
            return 0;
        };
        return events;
    }();
    pw_metadata_add_listener(metadata.get(), &listener, settings ? &settingsEvents : &defaultsEvents, this);
}

void PipeWireSoundPlayer::OnGlobalRemoved(std::uint32_t id)
{
    const auto sink = sinks_.find(id);
    if (sink == sinks_.end())
        return;
    const std::string name = sink->second.name;
    sinks_.erase(sink);
    if (closing_)
        return;
    if (nextPending_ && name == nextTarget_)
        nextPending_ = false; // the default moves on from it anyway
    if (handingOver_ && Old().stream && name == Old().target) {
        // The fade cannot end on a sink that is gone.
        Old().lost = true;
        PollEvery(kFadePoll, true);
    }
    Slot& current = Current();
    if (!current.stream || name != current.target)
        return;
    // Unplugged: nothing is left to fade on. The new stream waits for
    // the session manager to name the new default, a moment at most.
    DropStream(current);
    Reopen(name);
}

void PipeWireSoundPlayer::Reopen(const std::string& gone)
{
    reopen_ = true;
    reopenBy_ = Clock::now() + kReopenWait;
    PollEvery(kWaitPoll);
    if (!defaultSink_.empty() && defaultSink_ != gone)
        OnDefaultSink(defaultSink_);
}

void PipeWireSoundPlayer::OnMetadata(bool settings, std::uint32_t subject, const char* key, const char* value)
{
    if (!settings && Current().stream && subject != PW_ID_CORE &&
        subject == pw_stream_get_node_id(Current().stream.get())) {
        OnMoved(key, value);
        return;
    }
    if (subject != PW_ID_CORE)
        return;
    if (settings) {
        if (key == nullptr || std::strcmp(key, "clock.rate") == 0)
            clockRate_ = RateIn(value);
        if (key == nullptr || std::strcmp(key, "clock.force-rate") == 0)
            forceRate_ = RateIn(value);
        return;
    }
    if (subject == PW_ID_CORE && (key == nullptr || std::strcmp(key, "default.audio.sink") == 0))
        OnDefaultSink(NameInJson(value));
}

bool PipeWireSoundPlayer::HasSink(const std::string& name) const
{
    return std::any_of(sinks_.begin(), sinks_.end(), [&](const auto& sink) { return sink.second.name == name; });
}

void PipeWireSoundPlayer::OnMoved(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr || closing_ || !Current().stream || handingOver_)
        return;
    // target.node names the sink by its id, target.object by its serial
    // or its name; -1 means "the default" (the session manager's mark).
    const bool byId = std::strcmp(key, "target.node") == 0;
    if (!byId && std::strcmp(key, "target.object") != 0)
        return;
    std::string name;
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (end != value && *end == '\0') {
        if (number < 0)
            return;
        for (const auto& [id, sink] : sinks_) {
            if (byId ? id == std::uint64_t(number) : sink.serial == std::uint64_t(number))
                name = sink.name;
        }
    } else if (!byId && HasSink(value)) {
        name = value;
    }
    if (!name.empty() && name != Current().target)
        HandOver(name, Current().rate);
}

void PipeWireSoundPlayer::OnDefaultSink(const std::string& name)
{
    defaultSink_ = name;
    if (!setUp_ || closing_ || name.empty())
        return;
    if (reopen_) {
        if (HasSink(name)) {
            reopen_ = false;
            OpenStream(name, 0);
        }
        return;
    }
    const Slot& current = Current();
    if (!current.stream)
        return;
    if (nextPending_ && name == current.target) {
        nextPending_ = false; // back where the next stream plays already
        return;
    }
    const std::string& where = nextPending_ ? nextTarget_ : current.target;
    if (name != where)
        HandOver(name, current.rate);
}

void PipeWireSoundPlayer::OpenStream(const std::string& target, std::uint32_t rate)
{
    Slot& slot = Current();
    if (!pwCore_ || closing_ || slot.stream)
        return;
    if (rate == 0)
        rate = forceRate_ != 0 ? forceRate_ : clockRate_ != 0 ? clockRate_ : 48000;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
        // A test signal, by role: a policy may route or duck it as such.
        PW_KEY_MEDIA_ROLE, "Test", PW_KEY_MEDIA_NAME, "tone", PW_KEY_NODE_NAME, "tessamor",
        // What the sound settings and pw-top show for the stream.
        PW_KEY_NODE_DESCRIPTION, "Tessamor test tone",
        PW_KEY_APP_NAME, options_.applicationName.c_str(), PW_KEY_APP_ID, options_.applicationId.c_str(),
        PW_KEY_APP_ICON_NAME, options_.applicationIcon.c_str(),
        // The session manager must not move the stream: a move cuts the
        // tone mid-wave. The player follows the default itself.
        PW_KEY_NODE_DONT_RECONNECT, "true",
        // Nor act on a mixer's move (target.object in the default
        // metadata), which the player makes itself with a new stream:
        // WirePlumber 0.5 would link this stream to the new sink as well,
        // keeping the old link, and a stream linked to two sinks puts them
        // under one driver, so the new sink's clock is switched to the old
        // one's and back when this stream goes, a gap each time.
        "node.dont-move", "true",
        // On a sink of another layout the stereo tone goes to its front
        // pair and nowhere else: PipeWire's upmix would add it to centre,
        // rear and side channels. On a mono sink the two sides are mixed
        // at their mean, not summed (0.5 each, not 0.707: +3 dB).
        "channelmix.upmix", "false", "channelmix.normalize", "true", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", kGraphPeriodFrames, rate);
    if (!target.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
    slot.stream.reset(pw_stream_new(pwCore_.get(), "tone", props));
    if (!slot.stream)
        return;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            auto* slot = static_cast<Slot*>(data);
            slot->player->OnStreamState(*slot, state);
        };
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            auto* slot = static_cast<Slot*>(data);
            slot->player->OnParamChanged(*slot, id, param);
        };
        e.process = [](void* data) {
            auto* slot = static_cast<Slot*>(data);
            slot->player->Process(*slot);
        };
        return e;
    }();
    pw_stream_add_listener(slot.stream.get(), &slot.listener, &events, &slot);

    slot.target = target;
    slot.rate = rate;
    slot.formatKnown = false;
    slot.streaming = false;
    slot.lost = false;
    reopen_ = false;
    // Everything the audio thread reads of the slot is set before the
    // stream is published to it.
    slot.startAt.store(0, std::memory_order_relaxed);
    slot.fadeOut.store(false, std::memory_order_relaxed);
    slot.fadedOut.store(false, std::memory_order_relaxed);
    slot.graphRate.store(0, std::memory_order_relaxed);
    slot.generation.store(++generations_, std::memory_order_relaxed);
    slot.playing.store(slot.stream.get(), std::memory_order_release);

    std::uint8_t buffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(slot.stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        DropStream(slot);
        reopen_ = true;
        reopenBy_ = Clock::now() + kRetryDelay;
        PollEvery(kWaitPoll);
    }
}

void PipeWireSoundPlayer::DropStream(Slot& slot)
{
    slot.playing.store(nullptr, std::memory_order_release);
    Unhook(slot.listener);
    slot.stream.reset();
    slot.streaming = false;
    slot.lost = false;
}

void PipeWireSoundPlayer::OnParamChanged(Slot& slot, std::uint32_t id, const spa_pod* param)
{
    // The old stream of a hand-over plays out as it is.
    if (id != SPA_PARAM_Format || param == nullptr || &slot != &Current())
        return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.rate == 0)
        return;
    // The same format again (renegotiated after a suspend, say) changes
    // nothing: restarting the output would cut the tone for a fade-in.
    if (slot.formatKnown && info.rate == slot.rate)
        return;
    slot.formatKnown = true;
    slot.rate = info.rate;
    deviceRate_.store(info.rate, std::memory_order_release);
    // The stream's first cycle with the renderer free sets it up for it.
    slot.startAt.store(info.rate, std::memory_order_release);
}

void PipeWireSoundPlayer::OnStreamState(Slot& slot, int state)
{
    const bool current = &slot == &Current();
    switch (pw_stream_state(state)) {
    case PW_STREAM_STATE_STREAMING:
        if (!current)
            break;
        if (!slot.streaming && log_.Enabled()) {
            // The sink it was opened on, by the global id pw-cli and wpctl
            // show: the stream's own node id would name the stream.
            const auto sink = std::find_if(sinks_.begin(), sinks_.end(),
                                           [&](const auto& s) { return s.second.name == slot.target; });
            log_.Note(SoundLog::Event::StreamReady, slot.rate,
                      sink != sinks_.end() ? std::int64_t(sink->first) : -1, slot.target);
            log_.Note(SoundLog::Event::Started, slot.rate);
        }
        slot.streaming = true;
        state_.store(Connection::Ready, std::memory_order_release);
        break;
    case PW_STREAM_STATE_ERROR:
    case PW_STREAM_STATE_UNCONNECTED:
        // Ended by the daemon (its sink gone, say); let go of outside its
        // own event, and, if it is the current one, replaced on the
        // default.
        if (!closing_ && !lost_ && slot.stream) {
            log_.Note(SoundLog::Event::StreamLost, state);
            slot.lost = true;
            PollEvery(handingOver_ ? kFadePoll : kIdlePoll, true);
        }
        break;
    default:
        break;
    }
}

void PipeWireSoundPlayer::HandOver(const std::string& target, std::uint32_t rate)
{
    if (closing_)
        return;
    if (handingOver_) {
        // Both slots are taken until the old stream's fade has played.
        nextPending_ = true;
        nextTarget_ = target;
        nextRate_ = rate;
        return;
    }
    Slot& old = Current();
    if (!old.stream || !old.streaming || old.lost) {
        // Nothing played on it: no fade to wait for.
        DropStream(old);
        OpenStream(target, rate);
        return;
    }
    handingOver_ = true;
    handingOverNow_.store(true, std::memory_order_relaxed);
    old.fadedOut.store(false, std::memory_order_relaxed);
    old.fadeOut.store(true, std::memory_order_release);
    fadeDeadline_ = Clock::now() + kFadeLimit;
    PollEvery(kFadePoll);
    // The next stream's set-up (connecting, negotiating, its first cycle)
    // happens while the old one fades, not after it.
    current_ = 1 - current_;
    OpenStream(target, rate);
}

void PipeWireSoundPlayer::PollEvery(std::chrono::nanoseconds every, bool now)
{
    pollEvery_ = every;
    Arm(loop_.get(), pollTimer_.get(), now ? std::chrono::nanoseconds(1) : every, every);
}

void PipeWireSoundPlayer::OnPoll()
{
    if (closing_ || !pwCore_)
        return;
    // The one place the look goes back to idle: nothing left under way.
    if (!handingOver_ && !reopen_ && pollEvery_ != kIdlePoll)
        PollEvery(kIdlePoll);
    if (handingOver_) {
        Slot& old = Old();
        if (!old.fadedOut.load(std::memory_order_acquire) && !old.lost && Clock::now() < fadeDeadline_)
            return;
        const bool faded = !old.lost && old.fadedOut.load(std::memory_order_acquire);
        const std::uint32_t oldRate = old.rate;
        DropStream(old);
        handingOver_ = false;
        handingOverNow_.store(false, std::memory_order_relaxed);
        if (faded)
            handOvers_.fetch_add(1, std::memory_order_relaxed);
        log_.Note(SoundLog::Event::HandOver, oldRate, Current().rate);
        if (nextPending_) {
            nextPending_ = false;
            HandOver(nextTarget_, nextRate_);
        }
        // The next stream may have gone meanwhile: looked at below.
        if (handingOver_)
            return;
    }
    Slot& current = Current();
    if (current.lost) {
        const std::string gone = current.target;
        DropStream(current);
        Reopen(gone);
        return;
    }
    if (reopen_) {
        if (Clock::now() < reopenBy_)
            return;
        // No default named in time: the session manager chooses.
        reopen_ = false;
        OpenStream({}, 0);
        return;
    }
    const std::uint32_t graph = current.graphRate.load(std::memory_order_acquire);
    if (!current.stream || !current.streaming || graph == 0)
        return;
    if (graph == current.rate) {
        rateHandOvers_ = 0;
    } else if (rateHandOvers_ < kRateHandOversInARow) {
        // A graph that takes no stream at its own rate gets the stream
        // as it is (resampled) after a few tries, not hand-overs forever.
        ++rateHandOvers_;
        HandOver(current.target, graph);
    }
}

void PipeWireSoundPlayer::Process(Slot& slot)
{
    pw_stream* stream = slot.playing.load(std::memory_order_acquire);
    if (stream == nullptr)
        return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) {
        underflows_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spa_data& data = buffer->buffer->datas[0];
    if (data.data == nullptr) {
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    std::size_t frames = data.maxsize / kFrameBytes;
    if (buffer->requested != 0)
        frames = std::min<std::size_t>(frames, buffer->requested);

    pw_time time{};
    std::uint32_t graph = 0;
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.rate.num == 1)
        graph = time.rate.denom;
    if (graph != 0)
        slot.graphRate.store(graph, std::memory_order_relaxed);

    loopsynth::LoopRenderer& renderer = core_.Renderer();
    const std::uint64_t generation = slot.generation.load(std::memory_order_acquire);
    std::uint64_t owner = owner_.load(std::memory_order_acquire);
    bool owns = owner == generation;
    if (!owns && !closingAudio_.load(std::memory_order_seq_cst) &&
        slot.startAt.load(std::memory_order_acquire) != 0) {
        // The renderer is free once no stream renders into it: none has
        // yet, the one that did has rendered its fade, or it has gone.
        const bool live = std::any_of(slots_.begin(), slots_.end(), [&](const Slot& other) {
            return other.generation.load(std::memory_order_acquire) == owner &&
                   other.playing.load(std::memory_order_acquire) != nullptr;
        });
        if ((owner == 0 || !live) && owner_.compare_exchange_strong(owner, generation, std::memory_order_acq_rel)) {
            // A new stream: whatever plays comes in with a fade from its
            // first frame on.
            owns = true;
            renderer.SetDeviceRate(slot.startAt.exchange(0, std::memory_order_acquire));
            renderer.Restart(0.0);
            mismatchedCycles_ = 0;
        }
    }

    if (!owns) {
        // The next stream waiting for the old one's fade, or the old one
        // playing its fade out: silence.
        std::memset(data.data, 0, frames * kFrameBytes);
        if (slot.fadeOut.exchange(false, std::memory_order_acquire) && !slot.fading)
            slot.fadedOut.store(true, std::memory_order_release);
        CountFade(slot, frames);
    } else if (graph != 0 && graph != renderer.DeviceRate() && mismatchedCycles_ < kMismatchedCyclesSilent) {
        // The graph runs at another rate than the stream: the daemon has
        // just restarted it for a switch (cutting every stream), or the
        // stream opened at a rate the graph did not take. What played now
        // would be resampled, resuming mid-wave, and the loop thread hands
        // over to a stream at the graph's rate shortly: silence until
        // then, which is as faded out as a fade asked for meanwhile gets.
        // Bounded, so that a graph no stream can match still plays.
        if (mismatchedCycles_++ == 0 && signal_ != nullptr)
            pw_loop_signal_event(signalLoop_, signal_); // hand over at once
        std::memset(data.data, 0, frames * kFrameBytes);
        if (slot.fadeOut.exchange(false, std::memory_order_acquire) || slot.fading) {
            slot.fading = false;
            slot.fadedOut.store(true, std::memory_order_release);
            Release(generation); // the next stream need not wait
        }
    } else {
        if (graph == renderer.DeviceRate())
            mismatchedCycles_ = 0;
        if (slot.fadeOut.exchange(false, std::memory_order_acquire)) {
            renderer.FadeOutOutput();
            slot.fading = true;
            slot.fadeLeft = std::uint32_t(loopsynth::RenderTimes::kFadeOut * renderer.DeviceRate()) + 1;
            slot.cyclesAfterFade = 0;
        }
        renderer.Render(static_cast<float*>(data.data), frames);
        CountFade(slot, frames);
    }

    data.chunk->offset = 0;
    data.chunk->stride = kFrameBytes;
    data.chunk->size = std::uint32_t(frames * kFrameBytes);
    pw_stream_queue_buffer(stream, buffer);
    cycles_.fetch_add(1, std::memory_order_relaxed);
}

void PipeWireSoundPlayer::Release(std::uint64_t generation) noexcept
{
    owner_.compare_exchange_strong(generation, 0, std::memory_order_release, std::memory_order_relaxed);
}

void PipeWireSoundPlayer::CountFade(Slot& slot, std::size_t frames) noexcept
{
    if (!slot.fading)
        return;
    if (slot.fadeLeft > frames) {
        slot.fadeLeft -= std::uint32_t(frames);
    } else if (slot.fadeLeft != 0) {
        slot.fadeLeft = 0;
        // Rendered to silence: the next stream may start now. On another
        // sink it cannot add to this one; on the same sink its fade-in
        // comes no earlier than this fade-out, and two such raised-cosine
        // ramps never add up above the level.
        Release(slot.generation.load(std::memory_order_relaxed));
    } else if (++slot.cyclesAfterFade >= kCyclesAfterFade) {
        slot.fading = false;
        slot.fadedOut.store(true, std::memory_order_release);
    }
}

} // namespace platform
