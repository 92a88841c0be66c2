#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/PlayerLevel.h"
#include "platform/SoundPlayer.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseOperation.h"
#include "platform/pulse/PulseTimer.h"
#include "platform/pulse/RenderHistory.h"
#include "platform/pulse/RewritePolicy.h"
#include "platform/SoundLog.h"
#include "player/OutputPolicy.h"
#include "synth/LoopPlayerCore.h"
#include "synth/WavImage.h"

struct pa_mainloop_api;
struct pa_stream;
struct pa_io_event;

namespace platform {

// SoundPlayer on a PulseAudio server (or PipeWire's pulse server). One
// float32 stereo stream at its sink's own rate; the loop is synthesised
// here (loopsynth), so the server never resamples it and any image rate
// plays at its exact pitch. What happens at the edges of an output (the
// start, following the default, the user's routing, a sink gone, the
// server lost, the close) is player::OutputPolicy's to decide; this player
// is its backend: it maps what libpulse reports to the policy's events and
// carries out its commands with libpulse streams.
//
// Threads: PlayLoop, Stop, SetLevelWord and the destructor belong to one
// thread (the UI thread). State, DeviceRate and the counters may be read
// from any thread. Everything else runs on the libpulse mainloop thread,
// which is also the audio thread: it renders inside the stream's write
// callback. The mainloop and the connection to the server are the
// PulseConnection's; the stream and what plays on it are the player's.
//
// Latency: a change (PlayLoop, Stop, level) does not wait behind the audio
// already queued on the server. The mainloop asks the server where it
// reads and re-renders the queue from just past that point with the change
// in it, written over what was queued. So a change is heard a few
// milliseconds after the call, whatever the stream's queue. The first
// change after a quiet moment is rewritten at once; the changes that crowd
// in after it (a drag) at most once per 10 ms (see RewritePolicy). Where
// the server does not take a rewrite, and on PipeWire's pulse server,
// which rewinds nothing, changes join the queue's end and are heard after
// it: 30 to 50 ms on PipeWire's pulse server, whose queue is kept short
// for that reason; up to about 180 ms on a PulseAudio that refuses
// rewrites, since there the queue is long to save wake-ups.
//
// Server loss: the player keeps working without a server. PlayLoop then
// returns false, one line goes to stderr the first time, and the player
// reconnects by itself every half second; a loop that was playing when the
// server went away resumes when it comes back (fading in). So does the
// last PlayLoop made while there was no server (at start-up, or a slider
// moved meanwhile): it returns false, since nothing plays yet, but it
// replaces what was requested before, as a Stop does.
class PulseSoundPlayer final : public SoundPlayer,
                               public LevelWordSink,
                               private PulseConnection::Owner,
                               private player::OutputBackend {
public:
    enum class Connection {
        Connecting,  // first attempt still under way: PlayLoop is accepted
        Ready,       // stream open
        Unavailable, // no server: PlayLoop returns false, retrying
    };

    struct Options {
        std::string server;                // empty: libpulse's default (PULSE_SERVER, ...)
        std::string applicationName = "tessamor";
        // The desktop entry's id and the icon's name in the icon theme.
        std::string applicationId = "tessamor";
        std::string applicationIcon = "tessamor";
        // How long the constructor waits to learn whether a server answers
        // at all, so that a PlayLoop right after construction is truthful.
        std::chrono::milliseconds firstAnswerWait{20};
        // Replace queued audio where the server allows it, so that a
        // change is heard within a few milliseconds instead of behind the
        // queue (see Latency above). False: every change joins the queue's
        // end, which never races the sink.
        bool rewriteQueued = true;
        // The sink the user chose at start (libpulse's PULSE_SINK): the
        // tone stays there, not following the default, until it goes.
        // Empty: the server's default.
        std::string sink = EnvironmentSink();
    };

    PulseSoundPlayer();
    explicit PulseSoundPlayer(Options options);
    // Ends the sound cleanly before the stream goes: the policy's close
    // (every stream that sounded fades, and goes once its fade has been
    // played; player::OutputTiming::kCloseLimit at the most).
    ~PulseSoundPlayer() override;
    PulseSoundPlayer(const PulseSoundPlayer&) = delete;
    PulseSoundPlayer& operator=(const PulseSoundPlayer&) = delete;

    // Copies and analyses the image, then returns; the sound follows within
    // a few milliseconds (see Latency above), gliding or crossfading from
    // what played. False for a malformed image or with no server.
    bool PlayLoop(const void* image, std::size_t size) override;

    // Publishes "stop" and returns at once. The image was copied by
    // PlayLoop, so nothing uses it any more when this returns; the sound
    // fades out over 4 ms once the audio side reaches it.
    void Stop() override;
    // The image is copied: a retune is a PlayLoop alone.
    bool ReadsImageWhilePlaying() const noexcept override { return false; }

    // Output level, left in the low 16 bits, right in the high 16 bits,
    // applied by the renderer with a short ramp, never through the server's
    // stream volume.
    void SetLevelWord(std::uint32_t word) noexcept override;

    Connection State() const noexcept { return state_.load(std::memory_order_acquire); }
    // Frames per second of the stream, 0 until the first stream opened.
    std::uint32_t DeviceRate() const noexcept { return deviceRate_.load(std::memory_order_acquire); }
    // How often the server ran out of our audio (scheduling stalls), since
    // construction.
    std::uint64_t Underflows() const noexcept { return underflows_.load(std::memory_order_relaxed); }
    // Whether the open stream replaces queued audio on a change (false:
    // appends, or no stream yet).
    bool RewritesQueuedAudio() const noexcept { return rewriting_.load(std::memory_order_relaxed); }
    // How often the player handed over to a new stream (a new default, or
    // the sink at another rate).
    std::uint64_t HandOvers() const noexcept { return handOvers_.load(std::memory_order_relaxed); }
    // How many changes replaced queued audio, since construction.
    std::uint64_t Rewrites() const noexcept { return rewrites_.load(std::memory_order_relaxed); }
    // Why the last PlayLoop refused its image (UI thread).
    loopsynth::WavError LastImageError() const noexcept { return lastImageError_; }

private:
    // The history covers all the stream asks the server to hold (its
    // tlength, 180 ms on PulseAudio) at the stream's rate: it is sized as
    // a stream starts (StartIfDue), 84 KB at 48 kHz where 192 kHz took
    // 334 KB.
    static constexpr std::size_t kHistoryMilliseconds = 180;
    // Kept harmonic gains: the queue is three times the 50 ms the default
    // pool was sized for at 192 kHz, and so are the fade-ins a drag puts
    // in it; a fade-in is seen by as many kept states as the rate allows.
    static constexpr std::size_t kHistoryKeptGainsAt192k = 3 * RenderHistory::kKeptGains;

    static std::string EnvironmentSink();

    struct StreamDeleter { void operator()(pa_stream* p) const noexcept; };
    struct IoEventDeleter {
        pa_mainloop_api* api;
        void operator()(pa_io_event* p) const noexcept;
    };

    // What a stream of ours sounds like, from its opening to its drop.
    enum class Sound : std::uint8_t {
        Waiting, // corked, nothing written: it starts once ready, with a
                 // tone to play and no fade before it still to be written
        Playing, // the renderer feeds it
        Fading,  // its fade is asked for: the read index is awaited, and
                 // the renderer feeds it until the fade is written
        Faded,   // the fade and its tail are written: it drains
        Played,  // its fade has been played (or it never sounded): the
                 // policy hears so on the next wake
    };
    // One stream the policy knows by its id. Mainloop thread.
    struct Stream {
        player::StreamId id = 0; // 0: the slot is free
        std::unique_ptr<pa_stream, StreamDeleter> pa;
        std::uint32_t rate = 0;
        std::string sink;        // where it plays, as last known
        player::Entry entry = player::Entry::First;
        bool routed = false;     // opened on the sink the user chose
        Sound sound = Sound::Waiting;
        PulseOperation ask;      // Fading: the read index; Faded: the drain
        std::int64_t askedAt = 0;
    };

    // PulseConnection::Owner: the mainloop thread, with the lock held.
    void ConnectionReady() override;
    void ServerKnown(std::string_view name, std::uint32_t rate) override;
    bool ConnectionLost() override;
    std::uint32_t PlayingSink() const override;
    void SinkKnown(std::uint32_t index, std::uint32_t rate, const char* name) override;
    void DefaultSinkKnown(const std::string& name, std::uint32_t rate) override;
    void PlayingSinkGone() override;

    // player::OutputBackend: the mainloop thread, from inside the policy.
    bool Connect() override;
    void Disconnect() override;
    bool Open(player::StreamId id, const player::Output& output, player::Entry entry) override;
    void FadeOut(player::StreamId id) override;
    void Drop(player::StreamId id) override;
    void AskDefault() override;
    void WakeAt(player::Time when) override;

    // Calls the policy (mainloop thread), then publishes what follows
    // from its phase for the other threads.
    template <typename Call>
    void Tell(Call call);
    Stream* Find(player::StreamId id) noexcept;
    Stream* Find(const pa_stream* stream) noexcept;
    // The stream the renderer feeds (Playing or Fading), if any.
    Stream* Fed() noexcept;

    void OnStreamState(Stream& stream);
    void OnMoved(Stream& stream);
    void OnUnderflow(Stream& stream);
    void OnFadeTiming(Stream& stream, int success);
    void OnDrained(Stream& stream, int success);
    void OnWritable(Stream& stream, std::size_t bytes);
    // The policy's current stream starts once it is ready, has a tone to
    // start with and the renderer is free (no fade left to write): its
    // lead-in and fade-in are written, then it plays.
    void StartIfDue();
    void OnWake();
    void OnWakeTimer();
    // Asks for a rewrite if a change is waiting that may have one now, or
    // plans a look for when it may.
    void RewriteIfDue();
    // How long ago, on the monotonic clock, a question about the stream
    // was sent at `askedAt`: the age of its answer, bounded.
    static std::int64_t AnswerAge(std::int64_t askedAt) noexcept;
    void LookAgainAt(std::int64_t monotonicNanoseconds);
    void OnLookTimer();
    void RequestSplice();
    void OnTimingInfo(int success);
    void OnRewriteChecked(int success);
    void OnResynced(int success);
    // Renders `frames` into the fed stream at `offset` (`seek`).
    bool WriteRendered(pa_stream* stream, std::size_t frames, std::int64_t offset, int seek);
    // Appends `frames` of silence to the stream, rendering nothing.
    bool WriteSilence(pa_stream* stream, std::size_t frames);
    // Both: `rendered` frames, or zeros.
    bool Write(pa_stream* stream, std::size_t frames, std::int64_t offset, int seek, bool rendered);
    // The renderer stops feeding the fed stream: its rewrites end with it.
    void Unfeed();
    // The UI thread: notes a change's time, and has the mainloop look at
    // the mailbox and level now if the change may be rewritten.
    void Changed() noexcept;
    void Wake() noexcept;

    // The answer to a request about the fed stream. Requests are cancelled
    // when it stops being fed, so an answer is about Fed().
    template <void (PulseSoundPlayer::*Handler)(int success)>
    static void StreamReply(pa_stream* stream, int success, void* self);

    const Options options_;
    // Opt-in: TESSAMOR_SOUND_LOG. Noted on the mainloop thread.
    SoundLog log_{"the PulseAudio client API"};

    // Shared: the UI side publishes into it, the audio side renders from it
    // (see LoopPlayerCore for which member belongs to which thread).
    loopsynth::LoopPlayerCore core_;

    // Written by the mainloop thread, read by any thread.
    std::atomic<Connection> state_{Connection::Connecting};
    std::atomic<std::uint32_t> deviceRate_{0};
    // Written by the mainloop thread, read by the constructor while it
    // waits for the first answer.
    std::atomic<bool> answered_{false};
    // Written by the mainloop thread, read by any thread.
    std::atomic<std::uint64_t> underflows_{0};
    std::atomic<bool> rewriting_{false};
    std::atomic<std::uint64_t> rewrites_{0};
    std::atomic<std::uint64_t> handOvers_{0};
    // Written by the mainloop thread, read by the UI thread: a stream waits
    // for its first tone (Sound::Waiting), so a change must wake the
    // mainloop.
    std::atomic<bool> awaitingStart_{false};
    // Written by any thread to wake the mainloop; read by it.
    int wakeFd_ = -1;
    // When changes replace queued audio; its changing side belongs to the
    // UI thread, the rest to the mainloop thread (see RewritePolicy).
    RewritePolicy policy_;

    // UI thread.
    loopsynth::WavError lastImageError_ = loopsynth::WavError::None;

    // The mainloop and the context. Started, stopped and closed by the
    // constructor/destructor; the rest of it runs on the mainloop thread.
    // Declared before everything the player puts on the mainloop, which
    // must go before the mainloop does.
    PulseConnection connection_;

    // Mainloop thread (constructor/destructor only with the mainloop lock).
    player::OutputPolicy output_{*this};
    bool telling_ = false;                // inside a call to output_
    bool closeDrained_ = false;           // the close's fade was drained (for the log)
    std::array<Stream, 3> streams_;       // the current one and the one fading for it
    std::unique_ptr<pa_io_event, IoEventDeleter> wakeEvent_;
    PulseTimer wakeTimer_;                // the policy's WakeAt
    PulseTimer lookTimer_;
    std::int64_t lookAt_ = INT64_MAX;      // when it fires; INT64_MAX: not armed
    // When the last fade written will have been heard (monotonic): a
    // stream that follows it stays silent until then.
    std::int64_t fadeHeardAt_ = 0;
    // What was rendered into the fed stream, to re-render from a splice.
    RenderHistory history_{core_.Renderer(), 0, 0};
    bool rewrite_ = false;                // the fed stream replaces queued audio
    PulseOperation timing_;               // the read index, asked for a rewrite
    std::int64_t timingAskedAt_ = 0;      // ... at this monotonic time
    bool rewriteChecked_ = false;         // the server was seen to take a rewrite
    PulseOperation check_;                // the write index, asked after a rewrite
    PulseOperation resync_;               // ... and after a write where the server reads
    std::int64_t askedAt_ = 0;            // when the fed stream last asked for data (monotonic)
    bool sharedGraph_ = false;            // one period for all clients (PipeWire)
};

} // namespace platform
