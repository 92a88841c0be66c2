#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spa/utils/hook.h>

#include "platform/PlayerLevel.h"
#include "platform/SoundLog.h"
#include "platform/SoundPlayer.h"
#include "platform/pipewire/CycleWatch.h"
#include "player/OutputPolicy.h"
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
// What happens at the edges of an output (start, following the default, a
// mixer's move, a new graph rate, an unplugged sink, the daemon going and
// coming back, the close) is player::OutputPolicy's to decide; this player
// is its backend. It keeps the daemon's side: the core, the registry's
// sinks, the metadata, up to two streams in their slots (the one that
// plays and, during a hand-over, the one fading out for it), and the
// audio thread's hand-over of the renderer from one stream to the next.
// The session manager never moves a stream of ours (a move cuts the tone
// mid-wave): a mixer's move is seen in the metadata and made by the policy
// with a new stream and the player's fades.
//
// Threads: PlayLoop, Stop, SetLevelWord and the constructor/destructor
// belong to the UI thread. The PipeWire objects, their events and the
// policy belong to the loop thread (the pw_thread_loop's). The streams'
// process callbacks run on PipeWire's data thread, the audio thread: it
// owns the renderer, decides which stream renders into it, and takes
// requests from the loop thread through the atomics below, never a lock.
// State, DeviceRate and the counters may be read from any thread.
//
// Daemon loss: PlayLoop then returns false, one line goes to stderr, and
// the policy reconnects; what was asked for last plays again (fading in)
// when the daemon is back.
class PipeWireSoundPlayer final : public SoundPlayer, public LevelWordSink, private player::OutputBackend {
public:
    enum class Connection {
        Connecting,  // no stream ready (connecting, opening, reopening): PlayLoop is accepted
        Ready,       // a stream is ready: the policy plays, or hands over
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
    // goes; the wait is bounded by the policy's close limit.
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

    // Follows the policy's phase.
    Connection State() const noexcept { return state_.load(std::memory_order_acquire); }
    // The stream's frames per second (the graph's), 0 before the first.
    std::uint32_t DeviceRate() const noexcept { return deviceRate_.load(std::memory_order_acquire); }
    // Cycles that found no buffer to fill (the stream was starved).
    std::uint64_t Underflows() const noexcept { return underflows_.load(std::memory_order_relaxed); }
    // Hand-overs begun with the player's fades: a new default, a mixer's
    // move, a new graph rate.
    std::uint64_t HandOvers() const noexcept { return handOvers_.load(std::memory_order_relaxed); }
    // Whether the stream is fading out for the next one right now.
    bool HandingOver() const noexcept { return handingOverNow_.load(std::memory_order_relaxed); }
    // Cycles rendered, since construction.
    std::uint64_t Cycles() const noexcept { return cycles_.load(std::memory_order_relaxed); }
    loopsynth::WavError LastImageError() const noexcept { return lastImageError_; }

private:
    struct LoopDeleter { void operator()(pw_thread_loop* p) const noexcept; };
    struct ContextDeleter { void operator()(pw_context* p) const noexcept; };
    struct CoreDeleter { void operator()(pw_core* p) const noexcept; };
    struct RegistryDeleter { void operator()(pw_registry* p) const noexcept; };
    struct MetadataDeleter { void operator()(pw_metadata* p) const noexcept; };
    struct StreamDeleter { void operator()(pw_stream* p) const noexcept; };
    struct SourceDeleter {
        pw_thread_loop* loop;
        void operator()(spa_source* p) const noexcept;
    };
    using Source = std::unique_ptr<spa_source, SourceDeleter>;

    // One stream of the policy's and what goes with it. Each stream's
    // listener is registered with its slot, so every event says which
    // stream it is for, and a slot never moves.
    struct Slot {
        PipeWireSoundPlayer* player = nullptr;

        // Loop thread.
        player::StreamId id = 0; // the policy's name for it; 0: the slot is free
        std::unique_ptr<pw_stream, StreamDeleter> stream;
        spa_hook listener{};
        std::string sink;          // where it was opened ("": the session manager's choice)
        std::uint32_t rate = 0;    // its format's rate
        bool formatKnown = false;  // ... as negotiated (else as offered)
        // The stream's state as the daemon last reported it, and whether
        // the policy has been told what it means (ready, or lost); told
        // from Look(), outside the stream's own events, since the policy
        // may let the stream go in answer.
        int serverState = 0;
        bool told = false;

        // Loop thread to audio thread. `playing` is the stream to fill,
        // null while none may be (set before a stream connects, cleared
        // before it goes); `generation` names the stream, never 0 and
        // never the same for two streams of the player; `startAt` is the
        // rate the renderer restarts at when this stream takes it over;
        // `fadeOut` asks the stream to fade out (or, if it is silent, to
        // say so).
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
        CycleWatch cycles;          // for a stall between its cycles
    };

    // player::OutputBackend: the policy's commands, on the loop thread.
    bool Connect() override;
    void Disconnect() override;
    bool Open(player::StreamId id, const player::Output& output, player::Entry entry) override;
    void FadeOut(player::StreamId id) override;
    void Drop(player::StreamId id) override;
    void AskDefault() override;
    void WakeAt(player::Time when) override;

    // Loop thread (or the UI thread holding the loop's lock).
    static player::Time Now() noexcept;
    // After every call into the policy: what the UI thread reads of it.
    void Publish();
    void OnCoreDone(std::uint32_t id, int seq);
    void OnCoreError(std::uint32_t id, int res, const char* message);
    void OnLost();
    void OnGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void OnGlobalRemoved(std::uint32_t id);
    void OnMetadata(bool settings, std::uint32_t subject, const char* key, const char* value);
    // The default sink as the policy may be told it: only one that exists.
    std::string DefaultThatExists() const;
    // A mixer set target.object or target.node for the node of `slot`.
    void OnMoved(const Slot& slot, const char* key, const char* value);
    bool HasSink(const std::string& name) const;
    void OnStreamState(Slot& slot, int state);
    void OnParamChanged(Slot& slot, std::uint32_t id, const spa_pod* param);
    // Tells the policy what the streams and the audio thread have to say:
    // ready, lost, fades played, the graph's rate.
    void Look();
    Slot* SlotOf(player::StreamId id) noexcept;
    void DropStream(Slot& slot);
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

    // Written by the loop thread from the policy (Publish), read by any thread.
    std::atomic<Connection> state_{Connection::Connecting};
    std::atomic<std::uint32_t> deviceRate_{0};
    std::atomic<std::uint64_t> handOvers_{0};
    std::atomic<bool> handingOverNow_{false};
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
    Source wakeTimer_;  // the policy's WakeAt
    Source lookTimer_;  // Look() every few ms while a fade is under way
    bool looking_ = false; // ... armed
    Source lookEvent_;  // Look() now: a stream's event, or the audio thread saw the graph change rate
    Source lostEvent_;  // the core failed; it is let go outside its own event
    // The loop and lookEvent_, for the audio thread: set before any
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
    int syncSeq_ = -1;      // the set-up's round trip
    int syncs_ = 0;         // ... how many came back
    int askSeq_ = -1;       // the round trip that answers AskDefault
    bool setUp_ = false;    // globals and metadata known: the policy was told ServerUp
    bool coreFailed_ = false; // nothing of the core is told from its failure until it goes
    struct Sink {
        std::string name;
        std::uint64_t serial = 0; // object.serial
    };
    std::map<std::uint32_t, Sink> sinks_; // audio sinks by global id
    std::string defaultSink_;             // as the metadata names it
    std::uint32_t clockRate_ = 0;         // the "settings" clock.rate (or force-rate)
    std::uint32_t forceRate_ = 0;
    std::uint64_t generations_ = 0;       // streams opened so far
    // Last: it calls the backend back, the members above, until Closed.
    player::OutputPolicy policy_{*this};
};

} // namespace platform
