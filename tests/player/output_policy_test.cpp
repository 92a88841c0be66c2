// The output policy on a fake clock: scripted orders of events, in
// milliseconds, each the order that caused a fault in a player once, and
// what the policy asks for in reply. Beside each script, the rules a
// listener at the sink would hear broken: a stream that may have sounded
// let go before its fade was played (a cut), two streams' sounds at once,
// a command after the close.
#include "player/OutputPolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using player::Chooser;
using player::Entry;
using player::Output;
using player::OutputPolicy;
using player::OutputTiming;
using player::Phase;
using player::StreamId;
using player::Time;

// Number of Time units in one millisecond. Scripts count in milliseconds while the policy and the
// fake's clock count in Time, so At multiplies by this and messages divide by it.
constexpr Time kMs = OutputTiming::kMillisecond;

const char* EntryName(Entry entry)
{
    switch (entry) {
    case Entry::First: return "first";
    case Entry::AfterFade: return "after-fade";
    case Entry::AfterGap: return "after-gap";
    }
    return "?";
}

// Records the commands as text, and checks what a listener would hear.
class FakeBackend final : public player::OutputBackend {
public:
    // The scripted answers of Connect and Open. A script may flip them midway, so a server can
    // refuse at first and accept later.
    bool connects = true;
    bool opens = true;
    // Moved only by Script::At, which never lets it go back. FadeOut stamps streams with it, and
    // CheckDrop measures a fade's age against it.
    Time now = 0;
    std::vector<std::string> log;
    // Gathered instead of failed on the spot, so a run goes on to its end and the test can report
    // them with its row, spacing or seed.
    std::vector<std::string> faults;
    // A single slot: a later WakeAt replaces the earlier one. Nothing here clears it after a tick,
    // so the policy has to set a new time or At would tick it again at once.
    Time wake = player::kNever;
    // Set by the random walk alone. The scripts in the table leave it false and judge what follows
    // a close by the exact command list.
    bool closed = false;

    // One open stream as the fake sees it. The policy never reads these flags; they let the fake
    // judge whether a command could be heard.
    struct Stream {
        Output output;
        // Until this is set the stream counts as silent, so it may be dropped without a fade.
        bool ready = false;
        // Negative means no fade was asked for. Zero would not do, as many scripts ask for their
        // first fade at time 0.
        Time fadeAskedAt = -1;
        bool played = false;
        bool lost = false;
    };
    // Streams opened and not yet dropped. A refused Open leaves no entry here, so no drop is
    // expected for it.
    std::map<StreamId, Stream> open;

    bool Connect() override
    {
        Check("connect");
        log.push_back("connect");
        return connects;
    }
    void Disconnect() override
    {
        log.push_back("disconnect");
        // The server goes, and every stream with it: a stream that may have
        // sounded is cut unless its fade was played.
        for (const auto& [id, stream] : open)
            CheckDrop(id, stream, true);
        // The streams go without drop lines of their own, so a lost server shows in the log as a
        // lone disconnect.
        open.clear();
    }
    bool Open(StreamId id, const Output& output, Entry entry) override
    {
        Check("open");
        log.push_back("open " + std::to_string(id) + " " + Name(output) + " " + EntryName(entry));
        if (open.count(id) != 0)
            faults.push_back("stream " + std::to_string(id) + " opened twice");
        // Tested before the new stream is added: one stream fading out and one coming in are the
        // limit, and the next open must wait until one of them is dropped.
        if (open.size() >= 2)
            faults.push_back("a third stream opened");
        // An after-fade stream keeps silent until another one's fade has been played. If no open
        // stream has a fade asked for and still unplayed, that moment would never come.
        if (entry == Entry::AfterFade) {
            bool fading = false;
            for (const auto& [other, stream] : open)
                fading = fading || (stream.fadeAskedAt >= 0 && !stream.played);
            if (!fading)
                faults.push_back("stream " + std::to_string(id) + " waits for a fade nobody plays");
        } else {
            // It may sound at once: nothing else may.
            for (const auto& [other, stream] : open) {
                // Ready, with neither its fade played nor its loss told, means this stream may
                // still be heard, even if its fade has begun.
                if (stream.ready && !stream.played && !stream.lost)
                    faults.push_back("stream " + std::to_string(id) + " may sound beside " +
                                     std::to_string(other));
            }
        }
        // Refusal comes after the logging and the checks, so a refused open still appears in the
        // command list and still has to obey the rules.
        if (!opens)
            return false;
        // Stored as asked for, so the sink may be empty or the rate 0 until Script::Ready fills in
        // what the server settled on.
        open[id].output = output;
        return true;
    }
    // Only notes the time. The end of the fade is reported by Script::Played, so a script can hold
    // it back and let the policy run into its limit.
    void FadeOut(StreamId id) override
    {
        Check("fade");
        log.push_back("fade " + std::to_string(id));
        auto it = open.find(id);
        if (it == open.end())
            faults.push_back("fade of stream " + std::to_string(id) + ", which is not open");
        else
            it->second.fadeAskedAt = now;
    }
    void Drop(StreamId id) override
    {
        log.push_back("drop " + std::to_string(id));
        auto it = open.find(id);
        if (it == open.end()) {
            faults.push_back("drop of stream " + std::to_string(id) + ", which is not open");
            return;
        }
        // Judged before the erase, because the verdict needs the stream's flags.
        CheckDrop(id, it->second, false);
        open.erase(it);
    }
    // Nothing answers by itself: a script that wants a reply calls Default, and one that doesn't
    // shows how the policy copes with silence.
    void AskDefault() override { log.push_back("ask"); }
    void WakeAt(Time when) override { wake = when; }

    std::string Joined() const
    {
        std::string all;
        for (const std::string& line : log)
            all += (all.empty() ? "" : "; ") + line;
        return all;
    }

    // The last commands, to show how a fault came about.
    std::string Tail() const
    {
        std::string tail;
        // The size is compared before subtracting because it is unsigned: 20 commands start at
        // index 12, while 3 commands start at 0 instead of wrapping to a huge index.
        for (std::size_t i = log.size() > 8 ? log.size() - 8 : 0; i < log.size(); ++i)
            tail += log[i] + "; ";
        return tail;
    }

    // The notation of the expected command lists: sink A at 48000 gives "A@48000", no sink at
    // 44100 gives "*@44100", and sink B with rate 0 gives plain "B".
    static std::string Name(const Output& output)
    {
        return (output.sink.empty() ? std::string("*") : output.sink) +
               (output.rate != 0 ? "@" + std::to_string(output.rate) : std::string());
    }

private:
    void Check(const char* what)
    {
        if (closed)
            faults.push_back(std::string(what) + " after the close");
    }
    void CheckDrop(StreamId id, const Stream& stream, bool serverGoes)
    {
        // Dropping is harmless for a stream that never became ready, has played its fade or was
        // already lost, so these pass without a look at the clock.
        if (!stream.ready || stream.played || stream.lost || serverGoes)
            return;
        // A fade that was asked for and could not be played within its
        // limit is let go: that is the stalled sink's cut, not ours.
        const bool timedOut =
            stream.fadeAskedAt >= 0 && now - stream.fadeAskedAt >= OutputTiming::kCloseLimit;
        // Both limits the scripts meet pass as timed out: a closing fade let go after 250 ms and a
        // hand-over's fade let go after 300 ms. A ready stream dropped with no fade asked for is a
        // fault at any time.
        if (!timedOut)
            faults.push_back("stream " + std::to_string(id) + " cut at " + std::to_string(now / kMs) + " ms, after: " +
                             Tail());
    }
};

// Drives the policy and the fake together; times in milliseconds.
struct Script {
    // Declared before the policy, which is built on it: members are constructed in this order and
    // destroyed in reverse, so the backend outlives the policy.
    FakeBackend backend;
    OutputPolicy policy{backend};

    void At(Time ms)
    {
        // The argument is a time since the start, not a step from now. A wake due exactly then is
        // still made, so At(299) and At(300) can stand on either side of a 300 ms limit.
        const Time to = ms * kMs;
        // Every wake the policy asked for on the way is made, in order.
        for (int ticks = 0; backend.wake <= to; ++ticks) {
            // Guards against a policy that keeps asking for a time already reached, which would
            // otherwise hang the test. It becomes a failure naming the phase.
            if (ticks == 1000) {
                ADD_FAILURE() << "the policy asks to be woken at " << backend.wake / kMs << " ms, in "
                              << player::PhaseName(policy.CurrentPhase()) << ", again and again";
                break;
            }
            // A wake may be asked for in the past; it is then made at the present time, so the
            // policy never sees the clock run backwards.
            backend.now = std::max(backend.now, backend.wake);
            policy.Tick(backend.now);
        }
        backend.now = std::max(backend.now, to);
    }
    Time Now() const { return backend.now; }
    void Begin() { policy.Begin(Now()); }
    void Up() { policy.ServerUp(Now()); }
    void Default(const std::string& sink, std::uint32_t rate = 48000)
    {
        policy.DefaultSink(Now(), sink, rate);
    }
    // The current stream is ready where it was opened (the server's choice
    // resolves to `chosen`).
    void Ready(const std::string& chosen = "A")
    {
        const StreamId id = policy.Current();
        // On failure this leaves only Ready, not the script that called it, which then runs on
        // with the failure recorded.
        ASSERT_NE(id, 0u);
        Output output = backend.open.at(id).output;
        // The argument matters only for a stream opened without a sink. One opened on A becomes
        // ready on A whatever name is passed.
        if (output.sink.empty())
            output.sink = chosen;
        if (output.rate == 0)
            output.rate = 48000;
        // The fake is brought up to date before the policy hears of it, because the policy may
        // give commands from inside StreamReady and they are judged by these flags.
        backend.open.at(id).ready = true;
        backend.open.at(id).output = output;
        policy.StreamReady(Now(), id, output);
    }
    void Played(StreamId id)
    {
        // Marked before the policy is told, since it may drop the stream within the call, and a
        // drop of an unplayed stream would count as a cut. The stream must be open, or at()
        // throws.
        backend.open.at(id).played = true;
        policy.FadePlayed(Now(), id);
    }
    void Lost(StreamId id)
    {
        // Streams the fake doesn't hold are passed on to the policy as well, so a loss can be
        // reported for one already gone.
        if (backend.open.count(id) != 0)
            backend.open.at(id).lost = true;
        policy.StreamLost(Now(), id);
    }
    void Gone(const std::string& sink)
    {
        // Marks the streams on that sink as lost first, so that dropping them without a fade is no
        // cut. A stream opened on the server's choice has no sink name until Ready, and is not
        // matched.
        for (auto& [id, stream] : backend.open) {
            if (stream.output.sink == sink)
                stream.lost = true;
        }
        policy.SinkGone(Now(), sink);
    }
    void ServerLost() { policy.ServerLost(Now()); }
    void Close()
    {
        policy.Close(Now());
    }
    // Up and playing on A, stream 1, nothing logged before.
    void Playing()
    {
        Begin();
        Up();
        Default("A");
        Ready();
        // Only the log is emptied; the policy's stream numbers run on. Rows that begin this way
        // therefore leave out the first connect and open, and their next stream is 2.
        backend.log.clear();
    }
};

struct Row {
    // Also turned into the test's name by RowName, so two rows must still differ once their
    // punctuation has become underscores.
    const char* name;
    std::function<void(Script&)> run;
    // Compared as one exact string, so an extra, missing or reordered command fails the row. Wake
    // requests are not logged and never appear here.
    const char* commands; // what the policy asked for, in order
    Phase phase;          // where it ends
};

const Row kRows[] = {
    {"start on the default",
     [](Script& s) {
         s.Begin();
         s.Up();
         s.Default("A");
         s.Ready();
     },
     "connect; open 1 A@48000 first", Phase::Playing},
    {"no default named: the server chooses after the wait",
     [](Script& s) {
         s.Begin();
         s.Up();
         // The rate is kept although no sink is named: the stream opens as "*@44100", and Ready
         // then reports X at 44100.
         s.Default("", 44100);
         s.At(299);
         EXPECT_EQ(s.policy.Current(), 0u);
         s.At(300);
         s.Ready("X");
     },
     "connect; open 1 *@44100 first", Phase::Playing},
    {"no server: asked again every half second, then the tone starts",
     [](Script& s) {
         s.backend.connects = false;
         s.Begin();
         // Tries at 0, 500 and 1000 ms have failed by now. The server begins to accept at 1200,
         // but the policy notices only at its next try at 1500, which makes four connects.
         s.At(1200);
         s.backend.connects = true;
         s.At(1500);
         s.Up();
         s.Default("A");
     },
     "connect; connect; connect; connect; open 1 A@48000 first", Phase::Opening},
    {"a new default: the old stream fades, the new one follows its fade",
     [](Script& s) {
         s.Playing();
         s.At(10);
         s.Default("B");
         s.Ready("B");
         s.At(40);
         s.Played(1);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1", Phase::Playing},
    {"a second change during a hand-over waits for its fade",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.At(50);
         // Stream 1 is still fading and stream 2 already waits for it, so C would need a third
         // stream. Nothing is asked for until Played(1), when stream 1 is dropped, 2 fades and 3
         // opens on C.
         s.Default("C");
         s.Ready("B");
         s.At(80);
         s.Played(1);
         s.Ready("C");
         s.Played(2);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1; fade 2; open 3 C@48000 after-fade; drop 2",
     Phase::Playing},
    {"back to the first sink during a hand-over: it hands back after",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.At(100);
         // Stream 1 still exists on A, yet its fade is not undone: it is dropped when played, and
         // a third stream is opened on A behind the fade of stream 2.
         s.Default("A");
         s.Ready("B");
         s.Played(1);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1; fade 2; open 3 A@48000 after-fade", Phase::HandingOver},
    {"a change and back to the new sink during a hand-over: nothing more",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.Default("C");
         s.Default("B");
         s.Ready("B");
         s.Played(1);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1", Phase::Playing},
    {"a fade never played is let go at its limit",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.Ready("B");
         s.At(299);
         EXPECT_EQ(s.policy.Fading(), 1u);
         s.At(300);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1", Phase::Playing},
    {"a close during a hand-over fades both and waits for both",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.Ready("B");
         // Stream 2 is ready and may sound, so it gets a fade of its own, and the disconnect waits
         // for the second fade to be played.
         s.Close();
         s.Played(1);
         EXPECT_EQ(s.policy.CurrentPhase(), Phase::Closing);
         s.Played(2);
     },
     "fade 1; open 2 B@48000 after-fade; fade 2; drop 1; drop 2; disconnect", Phase::Closed},
    {"a close before the next stream is ready: it never sounded",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         // Stream 2 is not ready, so it is dropped without a fade. Only the fade of stream 1 holds
         // up the disconnect.
         s.Close();
         s.Played(1);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1; drop 2; disconnect", Phase::Closed},
    {"a close whose fade is never played ends at its limit",
     [](Script& s) {
         s.Playing();
         s.Close();
         s.At(249);
         EXPECT_EQ(s.policy.CurrentPhase(), Phase::Closing);
         s.At(250);
     },
     "fade 1; drop 1; disconnect", Phase::Closed},
    {"a close with nothing playing is at once",
     [](Script& s) {
         s.Begin();
         s.Up();
         s.Close();
     },
     "connect; disconnect", Phase::Closed},
    {"the server lost during a hand-over: reconnect, then start afresh",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.ServerLost();
         // The retry comes half a second after the loss. Stream numbers go on at 3, and the entry
         // is after-gap, not first, because the tone had already been playing.
         s.At(500);
         s.Up();
         s.Default("B");
     },
     "fade 1; open 2 B@48000 after-fade; disconnect; connect; open 3 B@48000 after-gap", Phase::Opening},
    {"the sink unplugged: no fade, a new stream on the new default",
     [](Script& s) {
         s.Playing();
         s.Gone("A");
         s.Default("A"); // stale: the sink that went
         s.Default("B");
     },
     "drop 1; ask; open 2 B@48000 after-gap", Phase::Opening},
    {"unplugged and no default named: asked again, then the server chooses",
     [](Script& s) {
         s.Playing();
         s.Gone("A");
         s.Default("");
         s.At(300);
     },
     "drop 1; ask; ask; ask; open 2 *@48000 after-gap", Phase::Opening},
    {"the stream lost before its hand-over: no fade to wait for",
     [](Script& s) {
         s.Playing();
         s.Lost(1);
         s.Default("B");
     },
     // Reopened on the default it knows, then on the new one before it
     // could sound.
     "drop 1; ask; open 2 A@48000 after-gap; drop 2; open 3 B@48000 after-gap", Phase::Opening},
    {"the next stream lost during the hand-over: the old fade ends, then the default",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         // Stream 1 is still fading, so the replacement on B enters after-fade. C must then wait
         // for Played(1); stream 3, never ready, is dropped without a fade, and with nothing left
         // open stream 4 enters after-gap.
         s.Lost(2);
         s.Default("C");
         s.Played(1);
     },
     "fade 1; open 2 B@48000 after-fade; drop 2; ask; open 3 B@48000 after-fade; drop 1; drop 3; "
     "open 4 C@48000 after-gap",
     Phase::Opening},
    {"three rate mismatches in a row, then the stream stays as it is",
     [](Script& s) {
         s.Playing();
         for (int i = 0; i < 4; ++i) {
             // The sink reports 44100 four times. The first three reports each start a hand-over;
             // the fourth starts none, so Fading() is 0 and the block below is skipped.
             s.policy.SinkRate(s.Now(), s.policy.Current(), 44100);
             if (s.policy.Fading() != 0) {
                 // Changed before Ready, which would otherwise report the 44100 asked for and end
                 // the mismatch.
                 s.backend.open.at(s.policy.Current()).output.rate = 48000; // the sink refused it
                 s.Ready();
                 s.Played(s.policy.Fading());
             }
         }
     },
     "fade 1; open 2 A@44100 after-fade; drop 1; fade 2; open 3 A@44100 after-fade; drop 2; "
     "fade 3; open 4 A@44100 after-fade; drop 3",
     Phase::Playing},
    {"the sink's rate changes during a hand-over: handed over to it after",
     [](Script& s) {
         s.Playing();
         s.Default("B");
         s.Ready("B");
         s.policy.SinkRate(s.Now(), 2, 96000);
         s.Played(1);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1; fade 2; open 3 B@96000 after-fade", Phase::HandingOver},
    {"the user's move: handed over there, and the default no longer followed",
     [](Script& s) {
         s.Playing();
         s.policy.UserMoved(s.Now(), 1, Output{"B", 48000}, false);
         s.Ready("B");
         s.Played(1);
         s.Default("C");
         EXPECT_EQ(s.policy.ChosenBy(), Chooser::User);
     },
     "fade 1; open 2 B@48000 after-fade; drop 1", Phase::Playing},
    {"the user's sink unplugged: back on the default, followed again",
     [](Script& s) {
         s.Playing();
         s.policy.UserMoved(s.Now(), 1, Output{"B", 48000}, false);
         s.Ready("B");
         s.Played(1);
         s.Gone("B");
         // Stream 3 was opened on A, the last default known, and is not ready yet, so it is
         // dropped with no fade. By the time D is named stream 4 is ready, and that change fades.
         s.Default("C");
         s.Ready("C");
         s.Default("D");
     },
     "fade 1; open 2 B@48000 after-fade; drop 1; drop 2; ask; open 3 A@48000 after-gap; drop 3; "
     "open 4 C@48000 after-gap; fade 4; open 5 D@48000 after-fade",
     Phase::HandingOver},
    {"the user's move back to the default (no sink named): handed over there, followed again",
     [](Script& s) {
         s.Playing();
         s.policy.UserMoved(s.Now(), 1, Output{"B", 48000}, false);
         s.Ready("B");
         s.Played(1);
         s.policy.UserMoved(s.Now(), 2, Output{"", 0}, false);
         s.Ready("A");
         s.Played(2);
         EXPECT_EQ(s.policy.ChosenBy(), Chooser::Default);
         s.Default("C");
     },
     "fade 1; open 2 B@48000 after-fade; drop 1; fade 2; open 3 A@48000 after-fade; drop 2; fade 3; "
     "open 4 C@48000 after-fade",
     Phase::HandingOver},
    {"a move the server made itself: kept there, no hand-over at the same rate",
     [](Script& s) {
         s.Playing();
         // The last argument says the stream is already on B, so nothing is opened or faded. Only
         // the rate reported below, 96000 against the stream's 48000, calls for a hand-over.
         s.policy.UserMoved(s.Now(), 1, Output{"B", 0}, true);
         s.Default("C");
         EXPECT_EQ(s.policy.CurrentOutput().sink, "B");
         s.policy.SinkRate(s.Now(), 1, 96000);
     },
     "fade 1; open 2 B@96000 after-fade", Phase::HandingOver},
    {"moves the server made, one after another to sinks at other rates: each handed over to its rate",
     [](Script& s) {
         s.Playing();
         const char* sinks[] = {"B", "C", "B", "C"};
         const std::uint32_t rates[] = {44100, 48000, 44100, 48000};
         for (int i = 0; i < 4; ++i) {
             s.policy.UserMoved(s.Now(), s.policy.Current(), Output{sinks[i], 0}, true);
             // Here each new stream comes up at the rate asked for, unlike the refused rate above,
             // and the fourth hand-over still takes place.
             s.policy.SinkRate(s.Now(), s.policy.Current(), rates[i]);
             if (s.policy.Fading() != 0) {
                 s.Ready();
                 s.Played(s.policy.Fading());
             }
         }
     },
     "fade 1; open 2 B@44100 after-fade; drop 1; fade 2; open 3 C@48000 after-fade; drop 2; "
     "fade 3; open 4 B@44100 after-fade; drop 3; fade 4; open 5 C@48000 after-fade; drop 4",
     Phase::Playing},
    {"a default named while the server's choice opens: opened there instead",
     [](Script& s) {
         s.Begin();
         s.Up();
         s.Default("");
         s.At(300);
         // Stream 1 has not become ready, so it is dropped instead of faded, and stream 2 still
         // enters as first because nothing has sounded yet.
         s.Default("B");
         s.Ready("B");
     },
     "connect; open 1 *@48000 first; drop 1; open 2 B@48000 first", Phase::Playing},
    {"a sink that refuses every stream is asked less and less often",
     [](Script& s) {
         s.backend.opens = false;
         s.Begin();
         s.Up();
         s.Default("A");
         // The waits add up to opens at 0, 0, 100, 300, 600 and 1000 ms, so the sixth falls just
         // on this time. The asks between them fit one per 100 ms of waiting: 1, 2, 3, then 4.
         s.At(1000);
     },
     // Lost at once each time: 0, then 100, 200, 300 ms after each loss.
     "connect; open 1 A@48000 first; ask; open 2 A@48000 first; ask; open 3 A@48000 first; ask; ask; "
     "open 4 A@48000 first; ask; ask; ask; open 5 A@48000 first; ask; ask; ask; ask; open 6 A@48000 first; ask",
     Phase::Reopening},
};

class OutputPolicyScript : public ::testing::TestWithParam<Row> {};

TEST_P(OutputPolicyScript, AsksForWhatTheEventsCallFor)
{
    const Row& row = GetParam();
    Script s;
    row.run(s);
    EXPECT_EQ(s.backend.Joined(), row.commands);
    // Compared as text so that a failure prints the phases by name.
    EXPECT_EQ(player::PhaseName(s.policy.CurrentPhase()), std::string(player::PhaseName(row.phase)));
    // Independent of the command list: a row can match its expected commands and still fail
    // because a listener would have heard a fault.
    for (const std::string& fault : s.backend.faults)
        ADD_FAILURE() << fault;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name;
    // GoogleTest takes only letters, digits and underscores in these names, so "start on the
    // default" becomes "start_on_the_default". The cast is needed because isalnum is undefined for
    // negative char values.
    for (const char* c = info.param.name; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Orders, OutputPolicyScript, ::testing::ValuesIn(kRows), RowName);

// Rapid default changes, 20 to 150 ms apart: each pair goes to B and back;
// the fades take 10 to 60 ms to be played. No stream is ever cut, and the
// tone ends where the default ends.
TEST(OutputPolicy, RapidDefaultChangesNeverCutAndEndOnTheLastDefault)
{
    for (Time apart : {20, 50, 100, 150}) {
        Script s;
        s.Playing();
        Time t = 0;
        // Seeded from the spacing, so a failing run repeats exactly.
        std::mt19937 random{unsigned(apart)};
        for (int pair = 0; pair < 10; ++pair) {
            for (const char* sink : {"B", "A"}) {
                t += apart;
                s.At(t);
                s.Default(sink);
                // The streams answer as a server would, a little later.
                const Time reply = t + 5 + Time(random() % 40);
                // The reply comes 5 to 44 ms after the change, so at 20 ms apart it may pass the
                // next change's time: after a reply at 64, At(40) leaves the clock at 64 and the
                // change arrives late.
                s.At(reply);
                if (s.policy.Current() != 0 && !s.backend.open.at(s.policy.Current()).ready)
                    s.Ready(sink);
                // At most one fade is answered per change, so hand-overs can still be pending when
                // the next default arrives.
                if (s.policy.Fading() != 0)
                    s.Played(s.policy.Fading());
            }
        }
        // Ten quiet rounds, 50 ms apart, with no new default. They give the hand-overs still under
        // way their ready and played replies before the end state is checked.
        for (int settle = 0; settle < 10; ++settle) {
            s.At(t += 50);
            if (s.policy.Current() != 0 && !s.backend.open.at(s.policy.Current()).ready)
                s.Ready("A");
            if (s.policy.Fading() != 0)
                s.Played(s.policy.Fading());
        }
        EXPECT_EQ(s.policy.CurrentPhase(), Phase::Playing) << apart << " ms apart";
        EXPECT_EQ(s.policy.CurrentOutput().sink, "A") << apart << " ms apart";
        for (const std::string& fault : s.backend.faults)
            ADD_FAILURE() << apart << " ms apart: " << fault;
    }
}

// Any order at all: a seeded walk through every event, many thousands of
// them. Whatever comes, no stream is cut, no two sound at once, nothing
// follows the close, and the close always ends within its limit.
TEST(OutputPolicy, NoOrderOfEventsCutsTheToneOrOutlivesTheClose)
{
    // The empty name stands for no default. It can be drawn only for a Default event; the other
    // events pick among the first three.
    const std::vector<std::string> sinks = {"A", "B", "C", ""};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        Script s;
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
        // Only Begin is called; the server's coming up is itself a random event, so other events
        // can reach the policy before it.
        s.Begin();
        Time t = 0;
        for (int step = 0; step < 400; ++step) {
            // Steps of 0 to 59 ms; a step of 0 puts two events at the same instant.
            t += Time(pick(60));
            s.At(t);
            // Read after At, because the wakes made on the way may have dropped or opened streams.
            const StreamId current = s.policy.Current();
            const StreamId fading = s.policy.Fading();
            // Ten events share eleven draws; the last draw does nothing but let time pass.
            switch (pick(11)) {
            case 0: s.Up(); break;
            case 1: s.Default(sinks[pick(sinks.size())], pick(2) ? 48000 : 44100); break;
            case 2:
                if (current != 0 && !s.backend.open.at(current).ready)
                    s.Ready(sinks[pick(3)]);
                break;
            case 3:
                if (fading != 0)
                    s.Played(fading);
                break;
            case 4:
                if (current != 0 && pick(4) == 0)
                    s.Lost(current);
                break;
            case 5:
                if (pick(4) == 0)
                    s.Gone(sinks[pick(3)]);
                break;
            case 6:
                // Losses are thinned out by a second draw, this one to about one step in 88, so
                // that hand-overs have time to develop between them.
                if (pick(8) == 0)
                    s.ServerLost();
                break;
            case 7:
                if (current != 0)
                    s.policy.SinkRate(s.Now(), current, pick(2) ? 48000 : 96000);
                break;
            case 8:
                if (current != 0) {
                    const Output to{sinks[pick(3)], 48000};
                    const bool there = pick(2) == 0;
                    // When the server has made the move itself, the fake's stream must follow, or
                    // a later Gone would mark the wrong streams as lost.
                    if (there && s.backend.open.count(current) != 0)
                        s.backend.open.at(current).output.sink = to.sink; // the server moved it
                    s.policy.UserMoved(s.Now(), current, to, there);
                }
                break;
            case 9:
                if (current != 0 && s.backend.open.count(current) && s.backend.open.at(current).fadeAskedAt >= 0 &&
                    !s.backend.open.at(current).played && s.policy.CurrentPhase() == Phase::Closing)
                    s.Played(current);
                break;
            default: break;
            }
            // Close has not been called yet, so the policy must not have closed by itself. A
            // failure here ends the whole test, not just this seed.
            ASSERT_NE(s.policy.CurrentPhase(), Phase::Closed) << "seed " << seed;
        }
        const Time closeAt = s.Now();
        s.Close();
        // With nothing to fade the close is complete at once, and the ban on further commands
        // starts here; otherwise it starts after the limit below.
        s.backend.closed = s.policy.CurrentPhase() == Phase::Closed;
        // No fade is answered after Close, so the policy has to finish by its own wakes. At takes
        // milliseconds, hence the divisions.
        s.At(closeAt / kMs + OutputTiming::kCloseLimit / kMs);
        EXPECT_EQ(s.policy.CurrentPhase(), Phase::Closed) << "seed " << seed;
        EXPECT_TRUE(s.backend.open.empty()) << "seed " << seed;
        s.backend.closed = true;
        // Ten more seconds for a leftover wake to fire: a connect, open or fade in that time is
        // recorded as a fault.
        s.At(closeAt / kMs + 10'000); // nothing more is asked for
        for (const std::string& fault : s.backend.faults)
            ADD_FAILURE() << "seed " << seed << ": " << fault;
    }
}

} // namespace
