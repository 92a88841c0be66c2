#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

// When a change to what plays (a retune, a stop, a level) replaces audio
// already queued at the sound server. Decisions only, over monotonic nanoseconds that the caller passes in, so that they
// can be tested on a fake clock.
//
// A rewrite is heard a few milliseconds after the change; a change that
// joins the queue's end only after the whole queue. But each rewrite races
// the sink: it starts a little past where the server last said the sink
// reads, and a stall of this machine between that answer and the write can
// let the sink overtake it (a click where the sink cannot rewind). Stalls
// come with load, and the load here is the changes themselves: so changes
// at a human pace (a key press, a click, a drag's notifications a few
// milliseconds apart) are each rewritten at once, while a crowd of them
// (thousands a second) is rewritten at most once per `spacing`, each
// rewrite taking up whatever is latest by then and keeping further ahead
// of the sink.
//
// Threads: Changed() belongs to the one thread that makes changes (the UI
// thread); everything else to the audio thread. They share only the start
// of the current burst and the count of changes.
class RewritePolicy {
public:
    struct Timing {
        // A change after this much quiet opens a burst.
        std::int64_t quiet = 20'000'000;
        // Changes this close to a burst's start belong to its opening (a
        // level's two channels and a pitch set together): the audio side
        // is told of each at once.
        std::int64_t opening = 5'000'000;
        // The least time between two rewrites of a crowded burst.
        std::int64_t spacing = 10'000'000;
        // More changes than this since the last rewrite make a crowd (a
        // retune is one change; a level, two, one per channel).
        std::uint64_t calmChanges = 8;
        // Even at a calm pace, rewrites come at least this far apart: the
        // changes of that moment ride on one.
        std::int64_t calmGap = 2'000'000;
        // The changing side tells the audio side at most this often,
        // outside a burst's opening.
        std::int64_t wakeInterval = 1'000'000;
        // How far past where the sink was last said to read a rewrite
        // starts: the reply and our write each take a moment to travel,
        // and the sink reads on meanwhile. Further than that is covered by
        // the sink's rewind.
        std::int64_t margin = 4'000'000;
        // The same for a crowd: its rewrites keep further ahead of the
        // sink, since the load that comes with it makes stalls likelier.
        std::int64_t crowdMargin = 12'000'000;
    };

    RewritePolicy() = default;
    explicit RewritePolicy(const Timing& timing) : timing_(timing) {}

    // Changing thread: a change was published at `now`. True when the audio
    // side should look at it now; otherwise a look it has already planned
    // (see LookAgainAt) takes it up in time.
    bool Changed(std::int64_t now) noexcept
    {
        if (now - lastChange_ >= timing_.quiet) {
            burstStart_.store(now, std::memory_order_relaxed);
            burstStartHere_ = now;
        }
        changes_.fetch_add(1, std::memory_order_relaxed);
        const bool look = now - burstStartHere_ < timing_.opening || now - lastWake_ >= timing_.wakeInterval;
        lastChange_ = now;
        if (look)
            lastWake_ = now;
        return look;
    }

    // Audio thread, with a change pending: when to rewrite the queue for
    // it. At or before `now`: now. Later: look again then.
    std::int64_t RewriteAt(std::int64_t now) const noexcept
    {
        if (lastRewrite_ < burstStart_.load(std::memory_order_relaxed))
            return now; // the first of its burst
        const std::int64_t next = lastRewrite_ + (Crowded() ? timing_.spacing : timing_.calmGap);
        return next > now ? next : now;
    }
    // Audio thread: whether the pending changes are a crowd: more than a
    // few since the last rewrite, in the same burst. Its rewrites are
    // spaced, and keep further ahead of the sink.
    bool Crowded() const noexcept
    {
        return lastRewrite_ >= burstStart_.load(std::memory_order_relaxed) &&
               changes_.load(std::memory_order_relaxed) - changesAtRewrite_ > timing_.calmChanges;
    }
    // Audio thread: a rewrite was made at `now`. Changes that come before
    // LookAgainAt() are taken up then.
    void Rewrote(std::int64_t now) noexcept
    {
        lastRewrite_ = now;
        changesAtRewrite_ = changes_.load(std::memory_order_relaxed);
    }
    std::int64_t LookAgainAt() const noexcept { return lastRewrite_ + timing_.spacing; }

    // Audio thread: the first frame a rewrite may start at, at
    // `deviceRate` frames per second, from the server's answer that the
    // sink read at `readFrame` an `answerAge` ago: the sink has read on
    // for as long since (under load, more than the margin), and reads on
    // for the margin while our write travels.
    // An age is at most kMaxAnswerAge: an answer older than that is
    // stale whatever it says, and the product stays far inside 64 bits.
    std::int64_t SpliceFrom(std::int64_t readFrame, std::int64_t answerAge, std::uint32_t deviceRate,
                            bool crowded) const noexcept
    {
        answerAge = answerAge < 0 ? 0 : answerAge > kMaxAnswerAge ? kMaxAnswerAge : answerAge;
        const std::int64_t ahead = (crowded ? timing_.crowdMargin : timing_.margin) + answerAge;
        return readFrame + ahead / 1000 * std::int64_t(deviceRate) / 1'000'000;
    }
    static constexpr std::int64_t kMaxAnswerAge = 10'000'000'000; // 10 s

private:
    Timing timing_;
    // Changing thread.
    std::int64_t lastChange_ = INT64_MIN / 2;
    std::int64_t lastWake_ = INT64_MIN / 2;
    std::int64_t burstStartHere_ = INT64_MIN / 2;
    // Written by the changing thread, read by the audio thread.
    std::atomic<std::int64_t> burstStart_{INT64_MIN / 2};
    std::atomic<std::uint64_t> changes_{0};
    // Audio thread.
    std::int64_t lastRewrite_ = INT64_MIN / 2;
    std::uint64_t changesAtRewrite_ = 0;
};

} // namespace platform
