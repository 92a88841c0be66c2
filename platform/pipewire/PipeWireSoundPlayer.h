#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spa/utils/hook.h>

#include "platform/PlayerLevel.h"
#include "platform/SoundLog.h"
#include "platform/SoundPlayer.h"
#include "synth/LoopPlayerCore.h"
#include "synth/WavImage.h"

struct pw_thread_loop;
struct pw_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_metadata;
struct pw_stream;
struct pw_buffer;
struct spa_source;
struct spa_pod;
struct spa_dict;

namespace platform {

// SoundPlayer on a PipeWire daemon, without the pulse server in between:
// one float32 stereo playback stream at the graph's own rate (so nothing
// resamples the tone between the renderer and the device), filled inside
// the graph's cycle with exactly the frames the cycle asks for. A change
// (PlayLoop, Stop, level) is taken up by the next cycle: nothing is
// rendered ahead, so nothing ever needs rewriting.
//
// The stream stays on the sink it was opened on and the player follows
// the default sink itself: the session manager's move would cut the tone
// mid-wave. To change output (a new default, a mixer's move, the graph
// running at another rate) the next stream is opened at once, while the
// old one renders its fade-out; the next one stays silent until that fade
// has been rendered and then starts with a fade-in, so the silence between
// the two is at most about a graph period rather than the next stream's
// whole set-up. The old stream is let go once its fade has been played.
// An unplugged sink leaves nothing to fade: a new stream opens on the new
// default.
//
// Threads: PlayLoop, Stop, SetLevelWord and the constructor/destructor
// belong to the UI thread. The PipeWire objects, their events and the
// hand-overs belong to the loop thread (the pw_thread_loop's). The streams'
// process callbacks run on PipeWire's data thread, the audio thread: it
// owns the renderer, decides which stream renders into it, and takes
// requests from the loop thread through the atomics below, never a lock.
// State, DeviceRate and the counters may be read from any thread.
//
// Daemon loss: PlayLoop then returns false, one line goes to stderr, and
// the player reconnects every half second; what was asked for last plays
// again (fading in) when the daemon is back.
class PipeWireSoundPlayer final : public SoundPlayer, public LevelWordSink {
public:
    enum class Connection {
        Connecting,  // connected, the stream not streaming yet: PlayLoop is accepted
        Ready,       // the stream is streaming
        Unavailable, // no daemon: PlayLoop returns false, retrying
    };

    struct Options {
        // Empty: libpipewire's default (PIPEWIRE_REMOTE, then
        // pipewire-0 in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR); a name
        // starting with '/' is a socket's path.
        std::string remote;
        std::string applicationName = "tessamor";
        std::string applicationId = "tessamor";
        std::string applicationIcon = "tessamor";
    };

    PipeWireSoundPlayer();
    explicit PipeWireSoundPlayer(Options options);
    // Whatever plays fades out and that fade is played before the stream
    // goes; the wait is bounded by kCloseLimit.
    ~PipeWireSoundPlayer() override;
    PipeWireSoundPlayer(const PipeWireSoundPlayer&) = delete;
    PipeWireSoundPlayer& operator=(const PipeWireSoundPlayer&) = delete;

    // Whether a PipeWire daemon answers at `remote` (empty: the default
    // one): what the program starts with on Linux.
    static bool DaemonAnswers(const std::string& remote = {});

    // Copies and analyses the image; the next cycle plays it. False for a
    // malformed image, or without a daemon (the request is kept for its
    // return).
    bool PlayLoop(const void* image, std::size_t size) override;
    void Stop() override;
    // The image is copied: a retune is a PlayLoop alone.
    bool ReadsImageWhilePlaying() const noexcept override { return false; }
    // Left level in the low 16 bits, right in the high 16, applied by the
    // renderer with a short ramp, never through the stream's volume.
    void SetLevelWord(std::uint32_t word) noexcept override;

    Connection State() const noexcept { return state_.load(std::memory_order_acquire); }
    // The stream's frames per second (the graph's), 0 before the first.
    std::uint32_t DeviceRate() const noexcept { return deviceRate_.load(std::memory_order_acquire); }
    // Cycles that found no buffer to fill (the stream was starved).
    std::uint64_t Underflows() const noexcept { return underflows_.load(std::memory_order_relaxed); }
    // Streams handed over to another with the player's fades: a new
    // default, a mixer's move, a new graph rate.
    std::uint64_t HandOvers() const noexcept { return handOvers_.load(std::memory_order_relaxed); }
    // Whether the stream is fading out for the next one right now.
    bool HandingOver() const noexcept { return handingOverNow_.load(std::memory_order_relaxed); }
    // Cycles rendered, since construction.
    std::uint64_t Cycles() const noexcept { return cycles_.load(std::memory_order_relaxed); }
    loopsynth::WavError LastImageError() const noexcept { return lastImageError_; }

private:
    // The longest the destructor waits for the fade-out to be played.
    static constexpr std::chrono::milliseconds kCloseLimit{150};

    struct LoopDeleter { void operator()(pw_thread_loop* p) const noexcept; };
    struct ContextDeleter { void operator()(pw_context* p) const noexcept; };
    struct CoreDeleter { void operator()(pw_core* p) const noexcept; };
    struct RegistryDeleter { void operator()(pw_registry* p) const noexcept; };
    struct MetadataDeleter { void operator()(pw_metadata* p) const noexcept; };
    struct StreamDeleter { void operator()(pw_stream* p) const noexcept; };
    struct TimerDeleter {
        pw_thread_loop* loop;
        void operator()(spa_source* p) const noexcept;
    };
    using Timer = std::unique_ptr<spa_source, TimerDeleter>;

    // One stream and what goes with it. A player has two: the one that
    // plays and, during a hand-over, the next one. Each stream's listener
    // is registered with its slot, so every event says which stream it is
    // for, and a slot never moves.
    struct Slot {
        PipeWireSoundPlayer* player = nullptr;

        // Loop thread.
        std::unique_ptr<pw_stream, StreamDeleter> stream;
        spa_hook listener{};
        std::string target;        // where it plays (empty: the session manager's choice)
        std::uint32_t rate = 0;    // its format's rate
        bool formatKnown = false;  // ... as negotiated (else as offered)
        bool streaming = false;    // it has reached STREAMING
        bool lost = false;         // ended by the daemon: replace it or let it go

        // Loop thread to audio thread. `playing` is the stream to fill,
        // null while none may be (set before a stream connects, cleared
        // before it goes); `generation` names the stream, never 0 and
        // never the same for two streams of the player; `startAt` is the rate the renderer restarts
        // at when this stream takes it over; `fadeOut` asks the stream to
        // fade out (or, if it is silent, to say so).
        std::atomic<pw_stream*> playing{nullptr};
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::uint32_t> startAt{0};
        std::atomic<bool> fadeOut{false};
        // Audio thread to loop thread: the fade asked for has been played;
        // the graph's rate as the stream's last cycle saw it.
        std::atomic<bool> fadedOut{false};
        std::atomic<std::uint32_t> graphRate{0};

        // Audio thread.
        std::uint32_t fadeLeft = 0; // frames of the fade still to render
        std::uint32_t cyclesAfterFade = 0;
        bool fading = false;
    };

    // Loop thread (or the UI thread holding the loop's lock).
    bool Connect();
    void Disconnect();
    void OnCoreDone(std::uint32_t id, int seq);
    void OnCoreError(std::uint32_t id, int res, const char* message);
    void OnGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void OnGlobalRemoved(std::uint32_t id);
    void OnMetadata(bool settings, std::uint32_t subject, const char* key, const char* value);
    void OnDefaultSink(const std::string& name);
    // A mixer moved the stream (target.object or target.node set for its
    // node): the player moves it itself, with its fades.
    void OnMoved(const char* key, const char* value);
    bool HasSink(const std::string& name) const;
    void OnStreamState(Slot& slot, int state);
    void OnParamChanged(Slot& slot, std::uint32_t id, const spa_pod* param);
    // The stream that plays, or will once a hand-over's fade is done; and
    // the one fading out for it, during a hand-over.
    Slot& Current() noexcept { return slots_[current_]; }
    const Slot& Current() const noexcept { return slots_[current_]; }
    Slot& Old() noexcept { return slots_[1 - current_]; }
    // A new stream in the current slot on `target` (empty: the session
    // manager's choice) at `rate`; the renderer restarts on it with a
    // fade-in once no other stream is rendering.
    void OpenStream(const std::string& target, std::uint32_t rate);
    void DropStream(Slot& slot);
    // Fades the current stream out while the next one opens on `target`
    // at `rate`.
    void HandOver(const std::string& target, std::uint32_t rate);
    // The stream's sink went (`gone`): a new stream opens on the default
    // once the session manager names one that exists, or lets it choose.
    void Reopen(const std::string& gone);
    // Looks at the hand-over, the stream and the graph's rate every
    // `every` from now on (the first time at once if `now`).
    void PollEvery(std::chrono::nanoseconds every, bool now = false);
    void OnPoll();
    void OnRetry();
    void Unavailable(const char* why);

    // Audio thread.
    void Process(Slot& slot);
    // Counts a fade on `slot` down; once rendered it frees the renderer
    // for the next stream, once played it tells the loop thread.
    void CountFade(Slot& slot, std::size_t frames) noexcept;
    // Gives the renderer up, if the stream `generation` has it.
    void Release(std::uint64_t generation) noexcept;

    const Options options_;
    // Opt-in: TESSAMOR_SOUND_LOG. Noted by the loop thread (or by the
    // destructor holding the loop's lock), never by the audio thread.
    SoundLog log_{"PipeWire (native)"};

    // Shared: the UI thread publishes, the audio thread renders (see
    // LoopPlayerCore for which member belongs to which thread).
    loopsynth::LoopPlayerCore core_;

    // Written by the loop thread, read by any thread.
    std::atomic<Connection> state_{Connection::Connecting};
    std::atomic<std::uint32_t> deviceRate_{0};
    std::atomic<std::uint64_t> handOvers_{0};
    std::atomic<bool> handingOverNow_{false}; // mirrors handingOver_
    // Written by the audio thread, read by any thread.
    std::atomic<std::uint64_t> underflows_{0};
    std::atomic<std::uint64_t> cycles_{0};

    // Loop thread to audio thread: the player is closing, so no stream
    // takes the renderer over any more.
    std::atomic<bool> closingAudio_{false};

    // UI thread.
    loopsynth::WavError lastImageError_ = loopsynth::WavError::None;
    // The constructor's until it starts the loop thread, then the loop
    // thread's: whether the one stderr line about the daemon was written.
    bool reported_ = false;

    // Audio thread: the stream (its generation) that renders, 0 when none
    // does. The renderer and mismatchedCycles_ belong to that stream's
    // process callback; a stream takes them over, and gives them back,
    // through this word, so that the hand-over holds even where a daemon
    // runs two streams' callbacks on two data threads.
    std::atomic<std::uint64_t> owner_{0};
    // Cycles the graph ran at another rate than the stream's, in a row.
    // Silent for at most this many (a second or so at the usual period).
    static constexpr std::uint32_t kMismatchedCyclesSilent = 64;
    std::uint32_t mismatchedCycles_ = 0;

    // Loop thread (the UI thread only with the loop's lock held). Declared
    // in the order they must go in: the loop last.
    std::unique_ptr<pw_thread_loop, LoopDeleter> loop_;
    std::unique_ptr<pw_context, ContextDeleter> context_;
    Timer retryTimer_;
    Timer pollTimer_;
    Timer rateSignal_; // an event source: the audio thread saw the graph change rate
    // The loop and rateSignal_, for the audio thread: set before any
    // stream exists, cleared after the last has gone.
    pw_loop* signalLoop_ = nullptr;
    spa_source* signal_ = nullptr;
    std::unique_ptr<pw_core, CoreDeleter> pwCore_;
    spa_hook coreListener_{};
    std::unique_ptr<pw_registry, RegistryDeleter> registry_;
    spa_hook registryListener_{};
    std::unique_ptr<pw_metadata, MetadataDeleter> defaults_; // "default" metadata
    spa_hook defaultsListener_{};
    std::unique_ptr<pw_metadata, MetadataDeleter> settings_; // "settings" metadata
    spa_hook settingsListener_{};
    std::array<Slot, 2> slots_;
    unsigned current_ = 0;
    int syncSeq_ = -1;               // the round trip the set-up waits for
    int syncs_ = 0;                  // ... how many came back
    bool setUp_ = false;             // globals and metadata known
    bool lost_ = false;              // the daemon went away: reconnect
    struct Sink {
        std::string name;
        std::uint64_t serial = 0; // object.serial
    };
    std::map<std::uint32_t, Sink> sinks_; // audio sinks by global id
    std::string defaultSink_;
    std::uint32_t clockRate_ = 0;    // the "settings" clock.rate (or force-rate)
    std::uint32_t forceRate_ = 0;
    std::uint64_t generations_ = 0;  // streams opened so far
    bool reopen_ = false;            // a stream awaits a default that exists
    std::chrono::steady_clock::time_point reopenBy_{};
    bool handingOver_ = false;       // Old() fades out for Current()
    unsigned rateHandOvers_ = 0;     // to the graph's rate, in a row
    // A change of output that came during a hand-over: made once the old
    // stream is gone, since both slots are taken until then.
    bool nextPending_ = false;
    std::string nextTarget_;
    std::uint32_t nextRate_ = 0;
    std::chrono::steady_clock::time_point fadeDeadline_{};
    std::chrono::nanoseconds pollEvery_{};
    bool closing_ = false;
};

} // namespace platform
