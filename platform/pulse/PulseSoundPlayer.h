#pragma once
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
#include "synth/LoopPlayerCore.h"
#include "synth/WavImage.h"

struct pa_mainloop_api;
struct pa_stream;
struct pa_io_event;

namespace platform {

// SoundPlayer on a PulseAudio server (or PipeWire's pulse server). One
// float32 stereo stream at its sink's own rate; the loop is synthesised
// here (loopsynth), so the server never resamples it and any image rate
// plays at its exact pitch. When the stream's output changes (moved to
// another sink, the default changed, the sink gone or at another rate),
// the player hands over to a new stream at that sink's rate: a fade out
// and, after a few milliseconds, a fade in, with the tone carried over.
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
class PulseSoundPlayer final : public SoundPlayer, public LevelWordSink, private PulseConnection::Owner {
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
    };

    PulseSoundPlayer();
    explicit PulseSoundPlayer(Options options);
    // Ends the sound cleanly before the stream goes: whatever plays fades
    // out at once (a level raised after a stop is not heard), and the stream is drained, for at most
    // kCloseLimit, so that the fade reaches the device. In the middle of
    // following a new output, the old stream's fade is let play too, for
    // at most kRetireLimitUsec from when the player set out.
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
    // How often the player moved to a new stream at its sink's new rate.
    std::uint64_t HandOvers() const noexcept { return handOvers_.load(std::memory_order_relaxed); }
    // How many changes replaced queued audio, since construction.
    std::uint64_t Rewrites() const noexcept { return rewrites_.load(std::memory_order_relaxed); }
    // Why the last PlayLoop refused its image (UI thread).
    loopsynth::WavError LastImageError() const noexcept { return lastImageError_; }

private:
    // The longest the destructor waits for the fade-out to be played. The
    // fade itself is heard within a few tens of milliseconds, but the
    // drain ends only once the queue behind it (silence, about 150 ms on
    // PulseAudio) has played too.
    static constexpr std::chrono::milliseconds kCloseLimit{250};
    // How long the old stream of a hand-over may take to play its queue
    // and fade before it is let go.
    // On PulseAudio that queue is about 150 ms, and the sink's 30 ms follow.
    static constexpr std::uint64_t kRetireLimitUsec = 300'000;
    // How often a lost stream's player asks for the default again while
    // no new stream has opened.
    static constexpr std::uint64_t kReopenRetryUsec = 500'000;
    // The history covers all the stream asks the server to hold (its
    // tlength, 180 ms on PulseAudio) at the stream's rate: it is sized as
    // a stream opens (OpenStream), 84 KB at 48 kHz where 192 kHz took
    // 334 KB.
    static constexpr std::size_t kHistoryMilliseconds = 180;
    // Kept harmonic gains: the queue is three times the 50 ms the default
    // pool was sized for at 192 kHz, and so are the fade-ins a drag puts
    // in it; a fade-in is seen by as many kept states as the rate allows.
    static constexpr std::size_t kHistoryKeptGainsAt192k = 3 * RenderHistory::kKeptGains;

    struct StreamDeleter { void operator()(pa_stream* p) const noexcept; };
    struct IoEventDeleter {
        pa_mainloop_api* api;
        void operator()(pa_io_event* p) const noexcept;
    };

    // PulseConnection::Owner: the mainloop thread, with the lock held.
    void ConnectionReady() override;
    void ServerKnown(std::string_view name, std::uint32_t rate) override;
    bool ConnectionLost() override;
    void Reconnecting() override;
    std::uint32_t PlayingSink() const override;
    // A stream at any other rate than its sink's is resampled by the
    // server, so the player hands over to a new stream at the sink's own
    // rate.
    void SinkKnown(std::uint32_t index, std::uint32_t rate, const char* name) override;
    // The stream stays on its sink: the player follows the default itself.
    void DefaultSinkKnown(const std::string& name, std::uint32_t rate) override;
    void PlayingSinkGone() override;

    // Mainloop thread (or the constructor/destructor holding the lock).
    // `device`: the sink to play on; empty for the default sink. The
    // stream stays there: a server's move cuts it mid-wave and plays what
    // was queued for one sink on another, so the player moves it itself
    // (HandOver). `handingOver`: the renderer is set up for the new stream
    // already; otherwise the tone starts afresh, with its fade-in.
    void OpenStream(std::uint32_t rate, const std::string& device = {}, bool handingOver = false);
    void OnStreamState();
    // The server ended the stream (its sink went away) while the
    // connection stays: a new one opens on the default sink.
    void StreamLost();
    void OnReopenTimer();
    void HandOver(std::uint32_t rate, const std::string& sink);
    void OnHandOverTiming(int success);
    // Lets the old stream play out its fade, then lets it go.
    void Retire();
    void DropRetired();
    // Lets go of the streams and of the answers awaited about them, before
    // the context they were made on goes.
    void DropStreams();
    void OnWritable(std::size_t bytes);
    // A new stream stays corked until there is a tone to start it with;
    // then its first data is written and it plays.
    void StartIfDue();
    void OnWake();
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
    bool WriteRendered(std::size_t frames, std::int64_t offset, int seek);
    // Destructor, with the mainloop lock: fades out, drains, and returns
    // once that is played or kCloseLimit has passed.
    void FadeOutAndDrain();
    // Mainloop thread, while closing: the fade is written (from `at`, the
    // frame the stop starts at); wait for the server to play it.
    void Drain(std::int64_t at);
    void OnDrained(int success);
    void Closed();
    // The UI thread: notes a change's time, and has the mainloop look at
    // the mailbox and level now if the change may be rewritten.
    void Changed() noexcept;

    // The answer to a request about the stream. Requests are cancelled
    // when their stream is let go, so an answer is about stream_.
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
    // Written by the mainloop thread, read by the UI thread: a stream waits
    // for its first tone (see corked_), so a change must wake the mainloop.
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
    std::unique_ptr<pa_stream, StreamDeleter> stream_;
    std::unique_ptr<pa_io_event, IoEventDeleter> wakeEvent_;
    PulseTimer lookTimer_;
    std::int64_t lookAt_ = INT64_MAX;      // when it fires; INT64_MAX: not armed
    // What was rendered into the stream, to re-render from a splice.
    RenderHistory history_{core_.Renderer(), 0, 0};
    bool corked_ = false;                 // the stream waits for its first tone
    bool firstStream_ = true;             // no stream opened yet: the start
    bool rewrite_ = false;                // this stream replaces queued audio
    PulseOperation timing_;               // the read index, asked for a rewrite
    std::int64_t timingAskedAt_ = 0;      // ... at this monotonic time
    bool rewriteChecked_ = false;         // the server was seen to take a rewrite
    PulseOperation check_;                // the write index, asked after a rewrite
    bool sharedGraph_ = false;            // one period for all clients (PipeWire)
    std::string streamSink_;              // the sink stream_ was opened on
    // A stream the server ended, let go of outside its own callback.
    std::unique_ptr<pa_stream, StreamDeleter> lost_;
    bool reopen_ = false;                 // a lost stream awaits the default sink
    unsigned reopenFailures_ = 0;         // lost in a row, none of them ready
    PulseTimer reopenTimer_;              // asks again until a lost stream is replaced
    unsigned reopenUnnamed_ = 0;          // ... and found no default named, in a row
    // The hand-over to a stream at another rate.
    std::unique_ptr<pa_stream, StreamDeleter> retired_; // the old stream, draining its fade
    PulseOperation retiredDrain_;
    bool retiredDrained_ = false;    // its drain answered
    PulseTimer retireTimer_;         // lets it go if its drain takes too long
    PulseOperation handOverTiming_;  // the old stream's read index
    std::int64_t handOverAskedAt_ = 0; // ... asked at this monotonic time
    std::uint32_t handOverRate_ = 0; // where to hand over to
    std::string handOverSink_;
    // Written by the mainloop thread, read by any thread: hand-overs made.
    std::atomic<std::uint64_t> handOvers_{0};
    bool closing_ = false;                // the destructor is fading out
    PulseOperation drain_;                // ... and waits for the fade to be played
    bool closed_ = false;                 // ... and may now let the stream go
    bool drained_ = false;                // ... after the server played the fade
};

} // namespace platform
