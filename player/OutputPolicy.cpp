#include "player/OutputPolicy.h"

#include <algorithm>

namespace player {

const char* PhaseName(Phase phase) noexcept
{
    switch (phase) {
    case Phase::Unavailable: return "unavailable";
    case Phase::Connecting: return "connecting";
    case Phase::Opening: return "opening";
    case Phase::Playing: return "playing";
    case Phase::HandingOver: return "handing over";
    case Phase::Reopening: return "reopening";
    case Phase::Closing: return "closing";
    case Phase::Closed: return "closed";
    }
    return "?";
}

void OutputPolicy::Begin(Time now)
{
    if (backend_.Connect()) {
        phase_ = Phase::Connecting;
        deadline_ = kNever; // the attempt answers
    } else {
        phase_ = Phase::Unavailable;
        deadline_ = now + OutputTiming::kReconnect;
    }
    Arm();
}

Entry OutputPolicy::NextEntry() const noexcept
{
    if (old_.id != 0)
        return Entry::AfterFade;
    return started_ ? Entry::AfterGap : Entry::First;
}

void OutputPolicy::OpenCurrent(Time now, const Output& output, Entry entry)
{
    current_ = Stream{++ids_, output, entry, false, false};
    gone_.clear();
    deadline_ = askAt_ = kNever;
    notBefore_ = 0;
    phase_ = old_.id != 0 ? Phase::HandingOver : Phase::Opening;
    if (!backend_.Open(current_.id, output, entry)) {
        current_.id = 0; // nothing to drop
        LoseCurrent(now);
    }
}

void OutputPolicy::OpenOnDefault(Time now)
{
    if (phase_ != Phase::Reopening && phase_ != Phase::Connecting)
        return;
    if (default_.sink.empty() || default_.sink == gone_ || now < notBefore_)
        return;
    OpenCurrent(now, default_, NextEntry());
}

void OutputPolicy::ServerUp(Time now)
{
    if (phase_ != Phase::Connecting && phase_ != Phase::Unavailable)
        return;
    phase_ = Phase::Connecting;
    // The server names its default next; without one, it chooses.
    deadline_ = now + OutputTiming::kDefaultWait;
    Arm();
}

void OutputPolicy::DropAll()
{
    current_ = Stream{};
    old_ = Stream{};
    next_ = Next{};
    fadeBy_ = askAt_ = kNever;
    notBefore_ = 0;
    backend_.Disconnect();
}

void OutputPolicy::ServerLost(Time now)
{
    if (phase_ == Phase::Closed)
        return;
    const bool closing = phase_ == Phase::Closing;
    DropAll();
    // The server forgets where the user sent its streams; so does the
    // player, and plays on the default once the server is back.
    chooser_ = Chooser::Default;
    default_ = Output{};
    gone_.clear();
    if (closing) {
        phase_ = Phase::Closed;
        deadline_ = kNever;
    } else {
        phase_ = Phase::Unavailable;
        deadline_ = now + OutputTiming::kReconnect;
    }
    Arm();
}

void OutputPolicy::DefaultSink(Time now, const std::string& sink, std::uint32_t rate)
{
    default_ = Output{sink, rate};
    switch (phase_) {
    case Phase::Connecting:
        if (deadline_ != kNever) // the server is up
            OpenOnDefault(now);
        break;
    case Phase::Reopening:
        OpenOnDefault(now);
        break;
    case Phase::Opening:
    case Phase::Playing:
    case Phase::HandingOver:
        if (chooser_ == Chooser::Default && !sink.empty())
            MoveTo(now, default_, Chooser::Default);
        break;
    default:
        break;
    }
    Arm();
}

void OutputPolicy::MoveTo(Time now, const Output& output, Chooser chooser)
{
    if (phase_ == Phase::HandingOver) {
        // Both streams are taken until the old one's fade has played: the
        // latest change waits for it, and one back to where the current
        // stream goes cancels it.
        if (output.sink == current_.output.sink && (output.rate == 0 || output.rate == current_.output.rate)) {
            next_ = Next{};
            chooser_ = chooser;
        } else {
            next_ = Next{true, output, chooser};
        }
        return;
    }
    if (output.sink == current_.output.sink && (output.rate == 0 || output.rate == current_.output.rate)) {
        chooser_ = chooser;
        return;
    }
    chooser_ = chooser;
    rateHandOvers_ = 0;
    if (phase_ == Phase::Opening) {
        // Nothing has sounded on it: no fade to wait for. It was to follow
        // a fade that is over by now, if it is not the start.
        const Entry entry = current_.entry == Entry::First ? Entry::First : NextEntry();
        backend_.Drop(current_.id);
        current_ = Stream{};
        OpenCurrent(now, output, entry);
        return;
    }
    if (phase_ == Phase::Playing)
        HandOver(now, output);
}

void OutputPolicy::HandOver(Time now, const Output& output)
{
    old_ = current_;
    old_.fading = true;
    current_ = Stream{};
    fadeBy_ = now + OutputTiming::kFadeLimit;
    ++handOvers_;
    backend_.FadeOut(old_.id);
    // The next stream's set-up happens while the old one fades, not after.
    OpenCurrent(now, Output{output.sink, output.rate}, Entry::AfterFade);
}

void OutputPolicy::LoseCurrent(Time now)
{
    if (current_.id != 0)
        backend_.Drop(current_.id);
    current_ = Stream{};
    next_ = Next{}; // the default is looked at afresh
    ++failures_;
    phase_ = Phase::Reopening;
    // The first loss opens as soon as a default is named; each further one
    // in a row, none of them ready, waits longer.
    const unsigned backOffs = std::min(failures_ - 1, OutputTiming::kMostBackOffs);
    notBefore_ = now + OutputTiming::kBackOff * Time(backOffs);
    deadline_ = std::max(notBefore_, now + OutputTiming::kDefaultWait);
    askAt_ = now + OutputTiming::kAskAgain;
    backend_.AskDefault();
    OpenOnDefault(now);
}

void OutputPolicy::DropOld(Time now)
{
    if (old_.id == 0)
        return;
    backend_.Drop(old_.id);
    old_ = Stream{};
    fadeBy_ = kNever;
    if (phase_ == Phase::Closing) {
        TryClosed();
        return;
    }
    if (phase_ != Phase::HandingOver)
        return; // reopening meanwhile: the new stream opens by itself
    phase_ = current_.ready ? Phase::Playing : Phase::Opening;
    if (next_.wanted) {
        const Next next = next_;
        next_ = Next{};
        MoveTo(now, next.output, next.chooser);
    }
}

void OutputPolicy::StreamReady(Time now, StreamId id, const Output& output)
{
    if (id == 0 || id != current_.id)
        return;
    current_.ready = true;
    current_.output = output;
    failures_ = 0;
    started_ = true;
    if (phase_ == Phase::Opening)
        phase_ = Phase::Playing;
    else if (phase_ == Phase::Closing && !current_.fading) {
        // It may start once the old fade is done: it fades too.
        current_.fading = true;
        backend_.FadeOut(id);
    }
    if (phase_ == Phase::Playing && next_.wanted) {
        const Next next = next_;
        next_ = Next{};
        MoveTo(now, next.output, next.chooser);
    }
    Arm();
}

void OutputPolicy::StreamLost(Time now, StreamId id)
{
    if (id == 0)
        return;
    if (id == old_.id) {
        DropOld(now); // its fade cannot be played any more
    } else if (id == current_.id) {
        if (phase_ == Phase::Closing) {
            backend_.Drop(id);
            current_ = Stream{};
            TryClosed();
        } else {
            LoseCurrent(now);
        }
    }
    Arm();
}

void OutputPolicy::FadePlayed(Time now, StreamId id)
{
    if (id == 0)
        return;
    if (id == old_.id) {
        DropOld(now);
    } else if (id == current_.id && phase_ == Phase::Closing) {
        backend_.Drop(id);
        current_ = Stream{};
        TryClosed();
    }
    Arm();
}

void OutputPolicy::SinkGone(Time now, const std::string& sink)
{
    if (phase_ == Phase::Closed)
        return;
    if (old_.id != 0 && old_.output.sink == sink)
        DropOld(now); // no fade can end on a sink that is gone
    if (next_.wanted && next_.output.sink == sink)
        next_ = Next{};
    if (current_.id != 0 && current_.output.sink == sink) {
        if (phase_ == Phase::Closing) {
            backend_.Drop(current_.id);
            current_ = Stream{};
            TryClosed();
        } else {
            // What the user chose is gone: the default is followed again.
            chooser_ = Chooser::Default;
            gone_ = sink;
            LoseCurrent(now);
        }
    }
    Arm();
}

void OutputPolicy::SinkRate(Time now, StreamId id, std::uint32_t rate)
{
    if (id == 0 || id != current_.id || !current_.ready || rate == 0)
        return;
    if (rate == current_.output.rate) {
        rateHandOvers_ = 0;
        return;
    }
    if (phase_ == Phase::HandingOver) {
        if (!next_.wanted)
            next_ = Next{true, Output{current_.output.sink, rate}, chooser_};
        return;
    }
    if (phase_ != Phase::Playing || rateHandOvers_ >= OutputTiming::kRateHandOversInARow)
        return;
    ++rateHandOvers_;
    HandOver(now, Output{current_.output.sink, rate});
    Arm();
}

void OutputPolicy::UserMoved(Time now, StreamId id, const Output& output, bool there)
{
    if (id == 0 || id != current_.id || phase_ == Phase::Closing || phase_ == Phase::Closed)
        return;
    if (output.sink.empty()) {
        // Sent back to the server's default (a pulse mixer's move to the
        // default sink says so): it follows the default again.
        if (there || default_.sink.empty())
            chooser_ = Chooser::Default;
        else
            MoveTo(now, default_, Chooser::Default);
    } else if (there) {
        // The server has made the move: the stream plays there now, and a
        // sink at another rate is reported as such. A new sink, so the
        // hand-overs to a sink's rate are counted afresh.
        chooser_ = Chooser::User;
        current_.output.sink = output.sink;
        rateHandOvers_ = 0;
        if (phase_ == Phase::HandingOver)
            next_ = Next{};
    } else {
        MoveTo(now, output, Chooser::User);
    }
    Arm();
}

void OutputPolicy::Tick(Time now)
{
    armed_ = INT64_MIN; // spent: whatever comes next is asked for anew
    if (old_.id != 0 && now >= fadeBy_)
        DropOld(now);
    switch (phase_) {
    case Phase::Unavailable:
        if (now >= deadline_) {
            if (backend_.Connect()) {
                phase_ = Phase::Connecting;
                deadline_ = kNever;
            } else {
                deadline_ = now + OutputTiming::kReconnect;
            }
        }
        break;
    case Phase::Connecting:
    case Phase::Reopening:
        OpenOnDefault(now);
        if (phase_ != Phase::Connecting && phase_ != Phase::Reopening)
            break;
        if (now >= deadline_) {
            // No default named in time: the server chooses.
            OpenCurrent(now, Output{{}, default_.rate}, NextEntry());
            break;
        }
        if (phase_ == Phase::Reopening && now >= askAt_) {
            askAt_ = now + OutputTiming::kAskAgain;
            backend_.AskDefault();
        }
        break;
    case Phase::Closing:
        if (now >= deadline_) {
            // A fade that has not been heard by now never will be.
            if (old_.id != 0)
                backend_.Drop(old_.id);
            if (current_.id != 0)
                backend_.Drop(current_.id);
            old_ = current_ = Stream{};
            TryClosed();
        }
        break;
    default:
        break;
    }
    Arm();
}

void OutputPolicy::Close(Time now)
{
    if (phase_ == Phase::Closing || phase_ == Phase::Closed)
        return;
    phase_ = Phase::Closing;
    deadline_ = now + OutputTiming::kCloseLimit;
    askAt_ = kNever;
    notBefore_ = 0;
    next_ = Next{};
    // The old stream of a hand-over fades already. The current one fades
    // if it may have sounded; one that never became ready has not.
    if (current_.id != 0) {
        if (current_.ready) {
            current_.fading = true;
            backend_.FadeOut(current_.id);
        } else if (old_.id == 0) {
            backend_.Drop(current_.id);
            current_ = Stream{};
        }
    }
    TryClosed();
    Arm();
}

void OutputPolicy::TryClosed()
{
    if (phase_ != Phase::Closing || old_.id != 0)
        return;
    if (current_.id != 0) {
        if (current_.ready)
            return; // its fade is under way
        // It waited for the old fade, which is over: it never sounded.
        backend_.Drop(current_.id);
        current_ = Stream{};
    }
    DropAll();
    phase_ = Phase::Closed;
    deadline_ = kNever;
}

void OutputPolicy::Arm()
{
    Time when = kNever;
    if (phase_ != Phase::Closed) {
        when = std::min(deadline_, fadeBy_);
        if (phase_ == Phase::Reopening) {
            when = std::min(when, askAt_);
            // Backing off from a default that could be opened on.
            if (failures_ > 1 && !default_.sink.empty() && default_.sink != gone_)
                when = std::min(when, notBefore_);
        }
    }
    if (when == armed_)
        return;
    armed_ = when;
    backend_.WakeAt(when);
}

} // namespace player
