/*
 * Wraps one libpulse time event that is re-aimed at a new deadline or disabled, while armed_
 * tracks whether a firing is pending.
 */
#include "platform/pulse/PulseTimer.h"

#include <pulse/mainloop-api.h>
#include <pulse/timeval.h>

namespace platform {

void PulseTimer::Make(pa_mainloop_api* api, Callback callback, void* owner) noexcept
{
    // Frees an earlier event through the api that made it, before api_ is replaced.
    Reset();
    api_ = api;
    callback_ = callback;
    owner_ = owner;
    event_ = api->time_new(api, nullptr, &Fire, this);
}

void PulseTimer::Reset() noexcept
{
    if (event_ != nullptr)
        api_->time_free(event_);
    event_ = nullptr;
    armed_ = false;
}

void PulseTimer::ArmIn(std::uint64_t microseconds) noexcept
{
    if (event_ == nullptr)
        return;
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(microseconds));
    api_->time_restart(event_, &when);
    armed_ = true;
}

void PulseTimer::Disarm() noexcept
{
    if (event_ != nullptr && armed_)
        api_->time_restart(event_, nullptr);
    armed_ = false;
}

void PulseTimer::Fire(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
{
    // The mainloop disarms a time event before calling it back.
    auto* timer = static_cast<PulseTimer*>(self);
    // Cleared before the callback runs, so a callback that arms the timer again leaves armed_
    // true.
    timer->armed_ = false;
    timer->callback_(timer->owner_);
}

} // namespace platform
