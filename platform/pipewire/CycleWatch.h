#pragma once
#include <cstdint>

namespace platform {

// Whether a stream's cycle follows a stall: the daemon (or the machine)
// stood still, and the sink played silence for the stream meanwhile, so
// what the stream renders now would resume mid-wave, a step. Two signs of
// it, either enough:
// - the cycle comes more than one and a half periods after the previous
//   one. The driver's clock advances one period a cycle (in whole periods
//   on a timer-driven sink, within a small part of one on a device's
//   filtered clock), so cycles were skipped. Measured against the previous
//   cycle's period, which the gap follows, so a change of quantum is not
//   one.
// - the cycle is processed more than a period later after its own time
//   than the previous one was: the sink has played it without the stream
//   by then (seen in normal play: never a quarter of a period late; after
//   a stopped daemon's return, up to 90 periods). Against the previous
//   cycle, since a driver whose clock runs a constant way behind ours
//   would look late in every cycle.
// Times in nanoseconds. Plain integers, no allocation: the audio thread's.
class CycleWatch {
public:
    // A cycle at graph time `at`, `period` long, processed `late` after
    // `at`. True if it follows a stall; never for a stream's first cycle.
    bool Stalled(std::int64_t at, std::int64_t period, std::int64_t late) noexcept
    {
        const bool stalled =
            last_ != 0 && (2 * (at - last_) > 3 * lastPeriod_ || late - lastLate_ > lastPeriod_);
        last_ = at;
        lastPeriod_ = period;
        lastLate_ = late;
        return stalled;
    }

private:
    std::int64_t last_ = 0; // the last cycle's graph time, 0: none yet
    std::int64_t lastPeriod_ = 0;
    std::int64_t lastLate_ = 0;
};

} // namespace platform
