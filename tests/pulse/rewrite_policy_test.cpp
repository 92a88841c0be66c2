// The decisions of when a change replaces queued audio, on a fake clock:
// times are plain numbers here, so nothing sleeps.
#include "platform/pulse/RewritePolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace platform {
namespace {

constexpr std::int64_t kMs = 1'000'000;

RewritePolicy::Timing Timing()
{
    RewritePolicy::Timing t;
    t.quiet = 20 * kMs;
    t.opening = 5 * kMs;
    t.spacing = 10 * kMs;
    return t;
}

// The audio side as the player runs it: on each look with a change
// pending, rewrite at once when due, else plan a look for when it is.
struct AudioSide {
    explicit AudioSide(RewritePolicy& p) : policy(p) {}
    RewritePolicy& policy;
    std::vector<std::int64_t> rewrites;
    std::int64_t plannedLook = -1;

    void Look(std::int64_t now)
    {
        const std::int64_t at = policy.RewriteAt(now);
        if (at > now) {
            plannedLook = at;
            return;
        }
        policy.Rewrote(now);
        rewrites.push_back(now);
        plannedLook = policy.LookAgainAt();
    }
};

TEST(RewritePolicy, AnIsolatedChangeIsRewrittenAtOnce)
{
    RewritePolicy policy(Timing());
    AudioSide audio{policy};
    // A level is its two channels, microseconds apart: both wake the audio
    // side (the second may land while it is looking at the first).
    EXPECT_TRUE(policy.Changed(1000 * kMs));
    EXPECT_TRUE(policy.Changed(1000 * kMs + 3000));
    audio.Look(1000 * kMs + 3000);
    EXPECT_EQ(audio.rewrites, std::vector<std::int64_t>{1000 * kMs + 3000});

    // Key repeats 30 ms apart: each is a burst of its own, rewritten at once.
    for (std::int64_t t = 1030 * kMs; t <= 1120 * kMs; t += 30 * kMs) {
        EXPECT_TRUE(policy.Changed(t));
        audio.Look(t);
        EXPECT_EQ(audio.rewrites.back(), t);
    }
}

// A drag at a human pace: a retune every 8 ms. Each is rewritten at once,
// keeping the usual distance from the sink.
TEST(RewritePolicy, ADragAtAHumanPaceIsRewrittenChangeByChange)
{
    RewritePolicy policy(Timing());
    AudioSide audio{policy};
    for (std::int64_t t = 0; t <= 200 * kMs; t += 8 * kMs) {
        ASSERT_TRUE(policy.Changed(t)) << t;
        EXPECT_FALSE(policy.Crowded()) << t;
        audio.Look(t);
        ASSERT_EQ(audio.rewrites.back(), t);
    }
}

// A crowd: a change every 10 us for 100 ms (the window's logic hammered).
// The first is rewritten at once; after it rewrites come at most once per
// spacing, keeping further ahead of the sink, and every change is taken up
// by a rewrite within one spacing of its call.
TEST(RewritePolicy, ACrowdOfChangesIsRewrittenOncePerSpacing)
{
    RewritePolicy policy(Timing());
    AudioSide audio{policy};
    std::int64_t pendingSince = -1, worstWait = 0;
    auto look = [&](std::int64_t t) {
        const std::size_t before = audio.rewrites.size();
        const bool crowded = policy.Crowded();
        audio.Look(t);
        if (audio.rewrites.size() != before) {
            // All but the first keep further ahead of the sink.
            EXPECT_EQ(crowded, before != 0) << t;
            worstWait = std::max(worstWait, t - pendingSince);
            pendingSince = -1;
        }
    };
    int wakes = 0;
    for (std::int64_t t = 0; t <= 100 * kMs; t += 10'000) {
        if (audio.plannedLook >= 0 && audio.plannedLook <= t && pendingSince >= 0)
            look(t);
        if (pendingSince < 0)
            pendingSince = t;
        if (policy.Changed(t)) {
            ++wakes;
            look(t);
        }
    }
    ASSERT_FALSE(audio.rewrites.empty());
    EXPECT_EQ(audio.rewrites.front(), 0);
    for (std::size_t i = 1; i < audio.rewrites.size(); ++i)
        EXPECT_GE(audio.rewrites[i] - audio.rewrites[i - 1], 10 * kMs) << i;
    EXPECT_GE(audio.rewrites.size(), 9u);
    EXPECT_LE(audio.rewrites.size(), 11u);
    EXPECT_LE(worstWait, 10 * kMs);
    // Tens of thousands of changes a second are not as many wake-ups: the
    // opening's 5 ms tells each, then at most one a millisecond.
    EXPECT_LE(wakes, 500 + 96);
}

// A burst that fell quiet for the quiet time ends: the next change is the
// first of a new burst and is rewritten at once, however crowded the last
// one was.
TEST(RewritePolicy, QuietEndsABurst)
{
    RewritePolicy policy(Timing());
    AudioSide audio{policy};
    policy.Changed(0);
    audio.Look(0);
    for (std::int64_t t = 1; t <= 20; ++t)
        policy.Changed(t * 100'000); // a crowd within 2 ms
    audio.Look(2 * kMs);
    EXPECT_EQ(audio.plannedLook, 10 * kMs) << "within the burst: spaced";
    EXPECT_TRUE(policy.Changed(30 * kMs)); // 28 ms of quiet
    EXPECT_FALSE(policy.Crowded());
    audio.Look(30 * kMs);
    EXPECT_EQ(audio.rewrites.back(), 30 * kMs);
}

// Where a rewrite starts, from the server's answer of where the sink read:
// past it by the margin, and by however long the answer took to arrive,
// since the sink read on meanwhile. A late answer (a stall of this machine)
// moves the rewrite further out, never into what the sink has taken.
TEST(RewritePolicy, ARewriteStartsPastWhereTheSinkReadsByTheMarginAndTheAnswersAge)
{
    const RewritePolicy policy(Timing());
    struct Case {
        const char* name;
        std::int64_t read;
        std::int64_t age;
        std::uint32_t rate;
        bool crowded;
        std::int64_t from;
    };
    const Case cases[] = {
        {"a fresh answer", 48'000, 0, 48'000, false, 48'000 + 192},
        {"an answer 30 ms late", 48'000, 30 * kMs, 48'000, false, 48'000 + 192 + 1'440},
        {"a crowd keeps further ahead", 48'000, 0, 48'000, true, 48'000 + 576},
        {"a late answer in a crowd", 48'000, 30 * kMs, 48'000, true, 48'000 + 576 + 1'440},
        {"44.1 kHz", 44'100, 0, 44'100, false, 44'100 + 176},
        {"192 kHz, an hour into the stream", 691'200'000, 1 * kMs, 192'000, false, 691'200'000 + 768 + 192},
        // A clock step or a lost answer: at most 10 s out, never an overflow
        // or a splice behind the read.
        {"an absurd age", 48'000, INT64_MAX, 192'000, false, 48'000 + 768 + 1'920'000},
        {"a negative age", 48'000, -5 * kMs, 48'000, false, 48'000 + 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(policy.SpliceFrom(c.read, c.age, c.rate, c.crowded), c.from);
    }
}

} // namespace
} // namespace platform
