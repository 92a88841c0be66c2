#include "platform/pulse/PulseOperation.h"

#include <pulse/operation.h>

namespace platform {

PulseOperation& PulseOperation::operator=(PulseOperation&& other) noexcept
{
    if (this != &other) {
        Cancel();
        operation_ = other.operation_;
        other.operation_ = nullptr;
    }
    return *this;
}

void PulseOperation::Answered() noexcept
{
    if (operation_ != nullptr)
        pa_operation_unref(operation_);
    operation_ = nullptr;
}

void PulseOperation::Cancel() noexcept
{
    if (operation_ == nullptr)
        return;
    // Harmless on an operation libpulse has already finished or cancelled
    // (the context going cancels every request made on it).
    pa_operation_cancel(operation_);
    pa_operation_unref(operation_);
    operation_ = nullptr;
}

} // namespace platform
