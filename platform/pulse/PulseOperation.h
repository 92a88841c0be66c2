#pragma once

struct pa_operation;

namespace platform {

// A request to the sound server whose answer comes to a callback. It is
// held while the answer is awaited, and letting go of it before the answer
// came cancels it: the callbacks carry their owner's `this`, and must not
// reach an owner that has gone, nor one that has let go of the stream the
// request was about.
//
// Mainloop thread, or another thread holding the mainloop's lock (or with
// the mainloop stopped).
class PulseOperation {
public:
    PulseOperation() = default;
    // Takes the reference a libpulse request returns; nullptr (the request
    // could not be made) holds nothing.
    explicit PulseOperation(pa_operation* operation) noexcept : operation_(operation) {}
    ~PulseOperation() { Cancel(); }
    PulseOperation(PulseOperation&& other) noexcept : operation_(other.operation_) { other.operation_ = nullptr; }
    PulseOperation& operator=(PulseOperation&& other) noexcept;
    PulseOperation(const PulseOperation&) = delete;
    PulseOperation& operator=(const PulseOperation&) = delete;

    // An answer is awaited.
    explicit operator bool() const noexcept { return operation_ != nullptr; }

    // From the answer's callback (for a list, its end): the answer came.
    // libpulse finishes the operation once the callback returns, so it is
    // let go without being cancelled; cancelling it there would stop a
    // list midway.
    void Answered() noexcept;

    // The answer is no longer wanted: its callback will not run.
    void Cancel() noexcept;

private:
    pa_operation* operation_ = nullptr;
};

} // namespace platform
