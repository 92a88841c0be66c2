#pragma once
#include <cstdint>
#include <string>

// What the tone does at the edges of an output, decided once for every
// player. A player is a backend of this policy: it talks to its sound
// server, fills its streams' buffers in its cycle, and tells the policy
// what happened; the policy answers with what to do next. No clock is read
// here and no server is known, so every order of events can be played
// through in a test, in milliseconds.
//
// The player's words, used by every player:
//   server     the sound service a player talks to (PulseAudio, PipeWire,
//              the Windows audio engine); it can be up or lost.
//   sink       one output device of a server, by its name there; "" lets
//              the server choose.
//   output     a sink and the rate its stream runs at.
//   stream     one connection of ours to an output, named by a StreamId
//              that is never used twice. It is opening until the server
//              says it is ready, then it may sound.
//   start      a stream's first sound: silence, then the fade-in.
//   fade       the player's own fade-out of a stream's sound, rendered
//              by the stream; played once the server has let the device
//              hear it (not merely taken it).
//   drop       letting a stream go. A stream that may sound is dropped
//              only after its fade was played, or after the limit for it.
//   hand-over  the current stream fades while the next one opens; the next
//              one starts once that fade has been played, so the two never
//              sound together and the gap is a period or so, not a set-up.
//   follow     hand over to the server's new default sink.
//   route      the user (a mixer) chose the sink; the tone stays there
//              and no longer follows the default, until the sink goes.
//   reopen     the stream's sink went (unplugged), or the server ended the
//              stream: nothing is left to fade; a new stream opens on the
//              default as soon as the server names one.
//   reconnect  the server went: connect again, every so often.
//   close      every stream that may sound fades, and is dropped once that
//              fade has been played (bounded); then nothing is left.
namespace player {

// Monotonic time, nanoseconds, from the backend's clock.
using Time = std::int64_t;
inline constexpr Time kNever = INT64_MAX;

using StreamId = std::uint64_t; // 0: no stream

struct Output {
    std::string sink;       // "": the server's choice
    std::uint32_t rate = 0; // frames per second; 0: the server's own rate
    bool operator==(const Output&) const = default;
};

// How a new stream's sound begins.
enum class Entry {
    First,     // the program's first sound
    AfterFade, // after the fade of the stream handed over from
    AfterGap,  // after a loss: the old stream went without a fade
};

// The timing of the decisions, each with its reason, in one place.
struct OutputTiming {
    static constexpr Time kMillisecond = 1'000'000;
    // A server that is not there is asked again this often: soon enough
    // that a restarted server has the tone back at once, rarely enough to
    // cost nothing while there is none.
    static constexpr Time kReconnect = 500 * kMillisecond;
    // How long a stream waits for the server to name a default sink (a
    // server just started, a session manager whose default went) before
    // letting the server choose: long enough for a session manager to name
    // one, which saves a hand-over right after; short enough not to be
    // heard as a start that failed.
    static constexpr Time kDefaultWait = 300 * kMillisecond;
    // While waiting for a default after a loss, the server is asked again
    // this often: an answer may come too early (naming the sink that is
    // going), and a server announces no default that it names again.
    static constexpr Time kAskAgain = 100 * kMillisecond;
    // Streams that failed in a row, none of them ready, wait this much
    // longer each before the next (at most kMostBackOffs times it): a sink
    // that refuses every stream must not be asked hundreds of times a
    // second.
    static constexpr Time kBackOff = 100 * kMillisecond;
    static constexpr unsigned kMostBackOffs = 5;
    // The longest a fade may take to be played before its stream is let go
    // anyway (its sink stalled or gone): the longest queue a backend keeps
    // ahead of the device (about 150 ms on PulseAudio, plus its sink's
    // 30 ms), with room for a busy machine.
    static constexpr Time kFadeLimit = 300 * kMillisecond;
    // The longest a close waits for its fades: the same queue, with less
    // room, since the user waits for the program to go.
    static constexpr Time kCloseLimit = 250 * kMillisecond;
    // Hand-overs to the sink's own rate that may follow one another without
    // the stream's rate ever matching: a sink that takes no stream at its
    // own rate gets the stream as it is (resampled) after that, not
    // hand-overs forever.
    static constexpr unsigned kRateHandOversInARow = 3;
};

// What the policy asks of a player. Every command is made from inside one
// of the policy's calls, on the thread that calls it.
class OutputBackend {
public:
    // Connect to the server: answered later by ServerUp or ServerLost.
    // False: no server now (the policy tries again).
    virtual bool Connect() = 0;
    // Let the server go, and every stream with it; nothing of it is
    // reported after this.
    virtual void Disconnect() = 0;
    // Open stream `id` on `output`: answered later by StreamReady or
    // StreamLost. False: it cannot be made now (as if lost at once).
    // With Entry::AfterFade it stays silent until the fade asked for last
    // has been rendered.
    virtual bool Open(StreamId id, const Output& output, Entry entry) = 0;
    // Fade stream `id` out: answered by FadePlayed (at once, if it never
    // sounded).
    virtual void FadeOut(StreamId id) = 0;
    // Let stream `id` go; nothing of it is reported after this.
    virtual void Drop(StreamId id) = 0;
    // Ask the server which sink is its default: answered by DefaultSink.
    virtual void AskDefault() = 0;
    // Call Tick at `when` (kNever: no call is needed). Replaces the last.
    virtual void WakeAt(Time when) = 0;

protected:
    ~OutputBackend() = default;
};

// The phases of a player's output, one at a time. What a phase is waiting
// for, and where it goes:
//
//   Unavailable  no server; Tick at the reconnect time -> Connect.
//                ServerUp -> Connecting.
//   Connecting   the server is up, its default not named yet.
//                DefaultSink(name) -> open there -> Opening.
//                kDefaultWait without one -> open on the server's choice.
//   Opening      the current stream is opening. StreamReady -> Playing.
//                StreamLost -> Reopening.
//   Playing      the current stream is ready and may sound.
//                A new default (not routed), the user's move, or the sink
//                at another rate -> HandingOver. The sink gone, or the
//                stream lost -> Reopening.
//   HandingOver  the old stream fades while the current one opens (or,
//                ready, waits for that fade). FadePlayed(old), or
//                kFadeLimit -> drop it -> Playing (or Opening); then a
//                change that came meanwhile is made, the latest only.
//   Reopening    no current stream: the sink went. DefaultSink naming
//                another sink -> open there; kDefaultWait without one ->
//                the server's choice. Asks again every kAskAgain.
//   Closing      fades asked of every stream that may sound. All played,
//                or kCloseLimit -> drop them, disconnect -> Closed.
//   Closed       nothing left; no command comes any more.
//
// ServerLost, in any phase but Closing and Closed, drops everything and
// goes to Unavailable; in Closing, to Closed.
enum class Phase { Unavailable, Connecting, Opening, Playing, HandingOver, Reopening, Closing, Closed };
const char* PhaseName(Phase phase) noexcept;

// Who chose where the tone plays.
enum class Chooser {
    Default, // the server's default sink: followed
    User,    // a mixer's move: kept
};

// Threads: one, whichever the backend calls it on (its control thread, or
// another holding that thread's lock), for every call and every command.
class OutputPolicy {
public:
    explicit OutputPolicy(OutputBackend& backend) noexcept : backend_(backend) {}
    OutputPolicy(const OutputPolicy&) = delete;
    OutputPolicy& operator=(const OutputPolicy&) = delete;

    // The backend is ready to connect; the first attempt is made now.
    void Begin(Time now);

    // Events.
    void ServerUp(Time now);
    void ServerLost(Time now);
    // The server's default sink is `sink` at `rate`, or "" when it names
    // none. Only sinks that exist are named.
    void DefaultSink(Time now, const std::string& sink, std::uint32_t rate);
    // A sink went away.
    void SinkGone(Time now, const std::string& sink);
    // Stream `id` is ready, on `output` as the server set it up.
    void StreamReady(Time now, StreamId id, const Output& output);
    // The server ended stream `id`, or it could not be made.
    void StreamLost(Time now, StreamId id);
    // The fade asked of stream `id` has been played.
    void FadePlayed(Time now, StreamId id);
    // The sink of stream `id` runs at `rate`, which is not the stream's.
    void SinkRate(Time now, StreamId id, std::uint32_t rate);
    // The user sent stream `id` to `output`. `there`: the server has moved
    // the stream already (so no hand-over is needed unless the rate
    // differs); otherwise the player makes the move itself. No sink named:
    // the user sent it to the server's default, followed from then on.
    void UserMoved(Time now, StreamId id, const Output& output, bool there);
    // The time asked for by WakeAt has come (or passed).
    void Tick(Time now);
    // Begin closing; Phase() is Closed once done, bounded by kCloseLimit.
    void Close(Time now);

    Phase CurrentPhase() const noexcept { return phase_; }
    // The stream that plays or opens (0: none), and where.
    StreamId Current() const noexcept { return current_.id; }
    const Output& CurrentOutput() const noexcept { return current_.output; }
    // The stream fading out for it (0: none).
    StreamId Fading() const noexcept { return old_.id; }
    Chooser ChosenBy() const noexcept { return chooser_; }
    // Hand-overs begun so far.
    std::uint64_t HandOvers() const noexcept { return handOvers_; }

private:
    struct Stream {
        StreamId id = 0;
        Output output;
        Entry entry = Entry::First;
        bool ready = false;   // the server said so: it may sound
        bool fading = false;  // its fade was asked for (while closing)
    };
    // Where the tone should go next once a hand-over under way is done.
    struct Next {
        bool wanted = false;
        Output output;
        Chooser chooser = Chooser::Default;
    };

    void OpenCurrent(Time now, const Output& output, Entry entry);
    // Go to `output`: a hand-over if the current stream may sound, else
    // straight there; during a hand-over, after it.
    void MoveTo(Time now, const Output& output, Chooser chooser);
    void HandOver(Time now, const Output& output);
    void LoseCurrent(Time now);
    void DropOld(Time now);
    void DropAll();
    void TryClosed();
    // Opens on the default if it may be opened on now.
    void OpenOnDefault(Time now);
    void Arm();
    Entry NextEntry() const noexcept;

    OutputBackend& backend_;
    Phase phase_ = Phase::Unavailable;
    Stream current_;
    Stream old_;      // fading out: during a hand-over, or a close
    Next next_;
    Chooser chooser_ = Chooser::Default;
    // The server's default as last named ("" none), and its rate.
    Output default_;
    // The sink that went, not to be opened on again while reopening.
    std::string gone_;
    // When the phase's wait ends (kNever: it does not), and when to ask
    // for the default again while reopening.
    Time deadline_ = kNever;
    Time askAt_ = kNever;
    Time fadeBy_ = kNever;     // the old stream is let go then
    Time notBefore_ = 0;       // reopening: no stream before then (backing off)
    unsigned failures_ = 0;        // streams lost in a row, none ready
    unsigned rateHandOvers_ = 0;   // to the sink's rate, in a row
    bool started_ = false;         // a stream has started: no more Entry::First
    StreamId ids_ = 0;
    std::uint64_t handOvers_ = 0;
    Time armed_ = kNever;      // the last WakeAt
};

} // namespace player
