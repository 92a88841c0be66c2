/*
 * Keeps a track bar's position clamped and decides when OnChange runs: for code only on a real
 * change, for the user on each report.
 */
#include "platform/Controls.h"

#include <algorithm>

namespace platform {

int TrackBar::Clamp(int value) const
{
    return std::clamp(value, min_, std::max(min_, max_));
}

void TrackBar::SetPosition(int position)
{
    const int clamped = Clamp(position);
    if (clamped == position_)
        return;
    // Stored before OnChange runs, so a handler that sets the same position again returns early
    // instead of recursing.
    position_ = clamped;
    ShowPosition(clamped);
    if (OnChange)
        OnChange(this);
}

void TrackBar::Load(int min, int max, int position, int lineSize, int pageSize)
{
    min_ = min;
    max_ = std::max(min, max);
    lineSize_ = lineSize;
    pageSize_ = pageSize;
    position_ = Clamp(position);
    ShowRange(min_, max_, lineSize_, pageSize_);
    ShowPosition(position_);
}

void TrackBar::UserScrolled(int visiblePosition)
{
    position_ = Clamp(visiblePosition);
    if (OnChange)
        OnChange(this);
}

} // namespace platform
