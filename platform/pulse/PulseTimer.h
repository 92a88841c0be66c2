#pragma once
#include <cstdint>

struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace platform {

// A timer on the libpulse mainloop. Made once and armed as often as
// needed, so that arming it creates nothing; freed by Reset or with its
// owner, which must be before the mainloop itself goes.
//
// Mainloop thread, or another thread holding the mainloop's lock (or
// with the mainloop stopped).
class PulseTimer {
public:
    using Callback = void (*)(void* owner);

    PulseTimer() = default;
    ~PulseTimer() { Reset(); }
    // The mainloop knows the timer by its address.
    PulseTimer(const PulseTimer&) = delete;
    PulseTimer& operator=(const PulseTimer&) = delete;

    // Makes the timer, not armed: `callback(owner)` runs each time it fires.
    void Make(pa_mainloop_api* api, Callback callback, void* owner) noexcept;
    void Reset() noexcept;
    explicit operator bool() const noexcept { return event_ != nullptr; }

    // Fires once, `microseconds` from now; arming an armed timer moves it.
    void ArmIn(std::uint64_t microseconds) noexcept;
    void Disarm() noexcept;
    bool Armed() const noexcept { return armed_; }

private:
    static void Fire(pa_mainloop_api* api, pa_time_event* event, const timeval* when, void* self);

    pa_mainloop_api* api_ = nullptr;
    pa_time_event* event_ = nullptr;
    Callback callback_ = nullptr;
    void* owner_ = nullptr;
    bool armed_ = false;
};

} // namespace platform
