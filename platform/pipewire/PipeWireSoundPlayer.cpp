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

// The fade's frames are in a buffer the sink consumes at the latest in
// the cycle after the one that filled it; one more is margin. Only then is
// the fade played: the next stream does not wait for that, it starts as
// soon as the fade has been rendered (see Process).
constexpr std::uint32_t kCyclesAfterFade = 2;
// While a fade is under way the loop thread looks for its end this often.
// The rest of the time it sleeps: the streams' events and a change of the
// graph's rate wake it (every wake-up of a thread is a share of what
// playing costs).
constexpr std::int64_t kFadeLookNanoseconds = 2'000'000;

timespec TimespecOf(player::Time t)
{
    return timespec{time_t(t / 1'000'000'000), long(t % 1'000'000'000)};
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
void PipeWireSoundPlayer::SourceDeleter::operator()(spa_source* p) const noexcept
{
    pw_loop_destroy_source(pw_thread_loop_get_loop(loop), p);
}

bool PipeWireSoundPlayer::DaemonAnswers(const std::string& remote)
{
    return PipeWireDaemonListens(remote);
}

player::Time PipeWireSoundPlayer::Now() noexcept
{
    // The clock pw_loop's absolute timers run on.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return player::Time(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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
                                                    // Interfaces a player never uses (sessions,
                                                    // exported devices): their modules stay
                                                    // unloaded, 0.36 MB less resident. A stock
                                                    // client configuration without these
                                                    // conditions (0.3.65's) loads them as before.
                                                    "module.session-manager", "false",
                                                    "module.client-device", "false",
                                                    nullptr),
                                  0));
    if (!context_) {
        Unavailable("cannot make a PipeWire context");
        loop_.reset();
        return;
    }
    pw_loop* loop = pw_thread_loop_get_loop(loop_.get());
    const auto source = [&](spa_source* made) { return Source(made, SourceDeleter{loop_.get()}); };
    wakeTimer_ = source(pw_loop_add_timer(
        loop,
        [](void* self, std::uint64_t) {
            auto* player = static_cast<PipeWireSoundPlayer*>(self);
            player->policy_.Tick(Now());
            player->Publish();
        },
        this));
    lookTimer_ = source(pw_loop_add_timer(
        loop, [](void* self, std::uint64_t) { static_cast<PipeWireSoundPlayer*>(self)->Look(); }, this));
    lookEvent_ = source(pw_loop_add_event(
        loop, [](void* self, std::uint64_t) { static_cast<PipeWireSoundPlayer*>(self)->Look(); }, this));
    lostEvent_ = source(pw_loop_add_event(
        loop, [](void* self, std::uint64_t) { static_cast<PipeWireSoundPlayer*>(self)->OnLost(); }, this));
    signalLoop_ = loop;
    signal_ = lookEvent_.get();
    // The loop thread is not running yet: everything here is still ours.
    policy_.Begin(Now());
    Publish();
    pw_thread_loop_start(loop_.get());
}

PipeWireSoundPlayer::~PipeWireSoundPlayer()
{
    if (!loop_)
        return;
    pw_thread_loop_lock(loop_.get());
    // From here on no stream takes the renderer over: a next stream that
    // has not started stays silent.
    closingAudio_.store(true, std::memory_order_seq_cst);
    const bool sounded = policy_.Current() != 0 || policy_.Fading() != 0;
    const player::Time limit = Now() + player::OutputTiming::kCloseLimit;
    policy_.Close(Now());
    Publish();
    const auto closed = [&] { return policy_.CurrentPhase() == player::Phase::Closed; };
    bool done = closed();
    pw_thread_loop_unlock(loop_.get());
    // The policy closes by itself once the fades are played, or at its
    // limit (its timer); the loop thread does it, this one only waits.
    const timespec pause{0, 1'000'000};
    while (!done && Now() < limit + 20 * player::OutputTiming::kMillisecond) {
        nanosleep(&pause, nullptr);
        pw_thread_loop_lock(loop_.get());
        done = closed();
        pw_thread_loop_unlock(loop_.get());
    }

    pw_thread_loop_lock(loop_.get());
    if (!closed()) {
        // The loop thread did not get to its timer (a stalled machine):
        // the limit is over, so the tick closes now.
        policy_.Tick(Now());
    }
    if (sounded)
        log_.Note(SoundLog::Event::Closed, done ? 1 : 0);
    wakeTimer_.reset();
    lookTimer_.reset();
    lostEvent_.reset();
    Disconnect();
    // No stream is left to signal it.
    signal_ = nullptr;
    lookEvent_.reset();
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

void PipeWireSoundPlayer::Publish()
{
    using player::Phase;
    const Phase phase = policy_.CurrentPhase();
    Connection state = Connection::Connecting;
    if (phase == Phase::Unavailable)
        state = Connection::Unavailable;
    else if (phase == Phase::Playing || phase == Phase::HandingOver)
        state = Connection::Ready;
    else if (phase == Phase::Closing || phase == Phase::Closed)
        state = state_.load(std::memory_order_relaxed);
    state_.store(state, std::memory_order_release);
    handOvers_.store(policy_.HandOvers(), std::memory_order_relaxed);
    handingOverNow_.store(policy_.Fading() != 0, std::memory_order_relaxed);
    // The fades under way are looked at until they have been played.
    const bool fading = policy_.Fading() != 0 || phase == Phase::Closing;
    if (lookTimer_ && fading != looking_) {
        looking_ = fading;
        timespec every = TimespecOf(fading ? kFadeLookNanoseconds : 0);
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), lookTimer_.get(), &every, &every, false);
    }
}

void PipeWireSoundPlayer::WakeAt(player::Time when)
{
    if (!wakeTimer_)
        return;
    // Absolute, on the monotonic clock; zero disarms.
    timespec at = TimespecOf(when == player::kNever ? 0 : std::max<player::Time>(when, 1));
    timespec once{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), wakeTimer_.get(), &at, &once, true);
}

bool PipeWireSoundPlayer::Connect()
{
    pwCore_.reset(pw_context_connect(context_.get(), RemoteProperties(options_.remote), 0));
    if (!pwCore_) {
        Unavailable("no PipeWire daemon answers");
        return false;
    }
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
    // the second what the metadata holds: then the server is up for the
    // policy, which knows the default sink.
    syncs_ = 0;
    setUp_ = false;
    coreFailed_ = false;
    syncSeq_ = pw_core_sync(pwCore_.get(), PW_ID_CORE, 0);
    log_.Note(SoundLog::Event::Connected);
    return true;
}

void PipeWireSoundPlayer::Disconnect()
{
    // Proxies first: the core takes whatever proxies are left with it.
    for (Slot& slot : slots_)
        DropStream(slot);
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
    askSeq_ = syncSeq_ = -1;
}

std::string PipeWireSoundPlayer::DefaultThatExists() const
{
    return HasSink(defaultSink_) ? defaultSink_ : std::string();
}

void PipeWireSoundPlayer::OnCoreDone(std::uint32_t id, int seq)
{
    if (id != PW_ID_CORE || coreFailed_)
        return;
    if (seq == askSeq_ && setUp_) {
        askSeq_ = -1;
        policy_.DefaultSink(Now(), DefaultThatExists(), 0);
        Publish();
        return;
    }
    if (seq != syncSeq_ || setUp_)
        return;
    if (++syncs_ < 2) {
        syncSeq_ = pw_core_sync(pwCore_.get(), PW_ID_CORE, 0);
        return;
    }
    setUp_ = true;
    policy_.ServerUp(Now());
    // A daemon that has just started may not have named its default sink
    // yet: the policy waits a moment for it.
    if (const std::string sink = DefaultThatExists(); !sink.empty())
        policy_.DefaultSink(Now(), sink, 0);
    Publish();
}

void PipeWireSoundPlayer::OnCoreError(std::uint32_t id, int res, const char* message)
{
    if (id != PW_ID_CORE || res != -EPIPE || coreFailed_)
        return;
    // The daemon went away. The core cannot go inside its own event.
    coreFailed_ = true;
    Unavailable(message != nullptr && *message != '\0' ? message : "the PipeWire daemon went away");
    pw_loop_signal_event(pw_thread_loop_get_loop(loop_.get()), lostEvent_.get());
}

void PipeWireSoundPlayer::OnLost()
{
    if (!coreFailed_)
        return;
    policy_.ServerLost(Now());
    Publish();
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
        if (setUp_ && defaultSink_ == name) {
            // The default was named before its sink came.
            policy_.DefaultSink(Now(), defaultSink_, 0);
            Publish();
        }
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
    if (!setUp_)
        return;
    // Unplugged: nothing is left to fade on it.
    policy_.SinkGone(Now(), name);
    Publish();
}

void PipeWireSoundPlayer::OnMetadata(bool settings, std::uint32_t subject, const char* key, const char* value)
{
    if (!settings && subject != PW_ID_CORE) {
        for (const Slot& slot : slots_) {
            if (slot.stream && subject == pw_stream_get_node_id(slot.stream.get())) {
                OnMoved(slot, key, value);
                return;
            }
        }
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
    if (key != nullptr && std::strcmp(key, "default.audio.sink") != 0)
        return;
    defaultSink_ = NameInJson(value);
    if (!setUp_)
        return;
    // A default that does not exist (yet) is told once its sink comes.
    if (defaultSink_.empty() || HasSink(defaultSink_)) {
        policy_.DefaultSink(Now(), defaultSink_, 0);
        Publish();
    }
}

bool PipeWireSoundPlayer::HasSink(const std::string& name) const
{
    return std::any_of(sinks_.begin(), sinks_.end(), [&](const auto& sink) { return sink.second.name == name; });
}

void PipeWireSoundPlayer::OnMoved(const Slot& slot, const char* key, const char* value)
{
    if (key == nullptr || value == nullptr || !setUp_)
        return;
    // target.node names the sink by its id, target.object by its serial
    // or its name; -1 means "the default": the pulse server's move to the
    // default sink says it so.
    const bool byId = std::strcmp(key, "target.node") == 0;
    if (!byId && std::strcmp(key, "target.object") != 0)
        return;
    std::string name;
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (end != value && *end == '\0') {
        if (number < 0) {
            policy_.UserMoved(Now(), slot.id, player::Output{}, false);
            Publish();
            return;
        }
        for (const auto& [id, sink] : sinks_) {
            if (byId ? id == std::uint64_t(number) : sink.serial == std::uint64_t(number))
                name = sink.name;
        }
    } else if (!byId && HasSink(value)) {
        name = value;
    }
    if (name.empty())
        return;
    // Made by the policy as a hand-over of ours: the daemon has not moved
    // the stream (it may not, see Open).
    policy_.UserMoved(Now(), slot.id, player::Output{name, 0}, false);
    Publish();
}

PipeWireSoundPlayer::Slot* PipeWireSoundPlayer::SlotOf(player::StreamId id) noexcept
{
    for (Slot& slot : slots_) {
        if (id != 0 && slot.id == id)
            return &slot;
    }
    return nullptr;
}

bool PipeWireSoundPlayer::Open(player::StreamId id, const player::Output& output, player::Entry)
{
    // However it enters, a stream's sound begins with a fade-in once the
    // renderer is free of any other stream (see Process): after a fade,
    // that is once the fade has been rendered.
    Slot* free = nullptr;
    for (Slot& slot : slots_) {
        if (slot.id == 0 && !slot.stream) {
            free = &slot;
            break;
        }
    }
    if (!pwCore_ || coreFailed_ || free == nullptr)
        return false;
    Slot& slot = *free;
    std::uint32_t rate = output.rate;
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
        // tone mid-wave. The policy follows the default itself.
        PW_KEY_NODE_DONT_RECONNECT, "true",
        // Nor act on a mixer's move (target.object in the default
        // metadata), which the policy makes itself with a new stream:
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
    if (!output.sink.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, output.sink.c_str());
    slot.stream.reset(pw_stream_new(pwCore_.get(), "tone", props));
    if (!slot.stream)
        return false;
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

    slot.id = id;
    slot.sink = output.sink;
    slot.rate = rate;
    slot.formatKnown = false;
    slot.serverState = PW_STREAM_STATE_CONNECTING;
    slot.told = false;
    // Everything the audio thread reads of the slot is set before the
    // stream is published to it.
    slot.startAt.store(0, std::memory_order_relaxed);
    slot.fadeOut.store(false, std::memory_order_relaxed);
    slot.fadedOut.store(false, std::memory_order_relaxed);
    slot.graphRate.store(0, std::memory_order_relaxed);
    slot.fadeLeft = slot.cyclesAfterFade = 0;
    slot.fading = false;
    slot.cycles = CycleWatch{};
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
        return false;
    }
    return true;
}

void PipeWireSoundPlayer::FadeOut(player::StreamId id)
{
    Slot* slot = SlotOf(id);
    if (slot == nullptr)
        return;
    slot->fadedOut.store(false, std::memory_order_relaxed);
    slot->fadeOut.store(true, std::memory_order_release);
}

void PipeWireSoundPlayer::Drop(player::StreamId id)
{
    if (Slot* slot = SlotOf(id)) {
        if (policy_.Fading() == id)
            log_.Note(SoundLog::Event::HandOver, slot->rate, policy_.CurrentOutput().rate);
        DropStream(*slot);
    }
}

void PipeWireSoundPlayer::AskDefault()
{
    // The metadata tells every change as it comes; a round trip answers
    // with what it holds by then.
    if (pwCore_ && !coreFailed_)
        askSeq_ = pw_core_sync(pwCore_.get(), PW_ID_CORE, 0);
}

void PipeWireSoundPlayer::DropStream(Slot& slot)
{
    slot.playing.store(nullptr, std::memory_order_release);
    Unhook(slot.listener);
    slot.stream.reset();
    slot.id = 0;
    slot.told = false;
}

void PipeWireSoundPlayer::OnParamChanged(Slot& slot, std::uint32_t id, const spa_pod* param)
{
    if (id != SPA_PARAM_Format || param == nullptr)
        return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.rate == 0)
        return;
    // The same format again (renegotiated after a suspend, say) changes
    // nothing: restarting the output would cut the tone for a fade-in. The
    // old stream of a hand-over plays out as it is.
    if ((slot.formatKnown && info.rate == slot.rate) || slot.id != policy_.Current())
        return;
    slot.formatKnown = true;
    slot.rate = info.rate;
    deviceRate_.store(info.rate, std::memory_order_release);
    // The stream's first cycle with the renderer free sets it up for it.
    slot.startAt.store(info.rate, std::memory_order_release);
    pw_loop_signal_event(pw_thread_loop_get_loop(loop_.get()), lookEvent_.get());
}

void PipeWireSoundPlayer::OnStreamState(Slot& slot, int state)
{
    slot.serverState = state;
    if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_ERROR ||
        state == PW_STREAM_STATE_UNCONNECTED)
        pw_loop_signal_event(pw_thread_loop_get_loop(loop_.get()), lookEvent_.get());
}

void PipeWireSoundPlayer::Look()
{
    if (!setUp_ || coreFailed_)
        return;
    const player::Time now = Now();
    for (Slot& slot : slots_) {
        const player::StreamId id = slot.id;
        if (id == 0)
            continue;
        if (slot.fadedOut.exchange(false, std::memory_order_acquire))
            policy_.FadePlayed(now, id);
        if (slot.id != id || slot.told)
            continue;
        if (slot.serverState == PW_STREAM_STATE_ERROR || slot.serverState == PW_STREAM_STATE_UNCONNECTED) {
            // Ended by the daemon (its sink gone, say).
            log_.Note(SoundLog::Event::StreamLost, slot.serverState);
            slot.told = true;
            policy_.StreamLost(now, id);
        } else if (slot.serverState == PW_STREAM_STATE_STREAMING && slot.formatKnown) {
            slot.told = true;
            if (log_.Enabled()) {
                // The sink it was opened on, by the global id pw-cli and
                // wpctl show: the stream's own node id would name the stream.
                const auto sink = std::find_if(sinks_.begin(), sinks_.end(),
                                               [&](const auto& s) { return s.second.name == slot.sink; });
                log_.Note(SoundLog::Event::StreamReady, slot.rate,
                          sink != sinks_.end() ? std::int64_t(sink->first) : -1, slot.sink);
                log_.Note(SoundLog::Event::Started, slot.rate);
            }
            // The session manager took the stream as it was made (never to
            // be moved); a mixer may move it from now on: the pulse server
            // refuses to move a stream that says it must not be (0.3's asks
            // node.dont-reconnect, 1.x's node.dont-move), and a move is only
            // a target in the metadata, which the policy makes with its own
            // hand-over (OnMoved).
            static const spa_dict_item movable[] = {{PW_KEY_NODE_DONT_RECONNECT, "false"},
                                                    {"node.dont-move", "false"}};
            static const spa_dict movableDict = SPA_DICT_INIT_ARRAY(movable);
            pw_stream_update_properties(slot.stream.get(), &movableDict);
            policy_.StreamReady(now, id, player::Output{slot.sink, slot.rate});
        }
    }
    // The graph's rate, as the current stream's cycles see it.
    if (Slot* current = SlotOf(policy_.Current()); current != nullptr && current->told) {
        if (const std::uint32_t graph = current->graphRate.load(std::memory_order_acquire); graph != 0)
            policy_.SinkRate(now, current->id, graph);
    }
    Publish();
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
    bool stalled = false;
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0) {
        if (time.rate.num == 1)
            graph = time.rate.denom;
        if (graph != 0 && time.now != 0) {
            const std::int64_t period = std::int64_t(frames) * 1'000'000'000 / graph;
            timespec wall{};
            clock_gettime(CLOCK_MONOTONIC, &wall); // the vDSO's: no system call
            const std::int64_t late = std::int64_t(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec - time.now;
            stalled = slot.cycles.Stalled(time.now, period, late);
        }
    }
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
        if (stalled && !slot.fading) {
            // The sink stood still: what it plays now comes after silence,
            // so it comes in as a stream's start does. (A fade under way
            // ends in silence anyway.)
            renderer.Restart(0.0);
        }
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
