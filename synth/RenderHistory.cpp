#include "synth/RenderHistory.h"

#include <algorithm>

namespace loopsynth {

RenderHistory::RenderHistory(LoopRenderer& renderer, std::size_t frames)
    : renderer_(renderer), entries_((frames + kSpacing - 1) / kSpacing + 1)
{
}

void RenderHistory::Reset(std::int64_t frame) noexcept
{
    for (Entry& entry : entries_)
        entry.frame = -1;
    end_ = floor_ = frame;
}

void RenderHistory::Append(float* out, std::size_t frames) noexcept
{
    while (frames != 0) {
        const std::int64_t offset = end_ % kSpacing;
        if (offset == 0) {
            Entry& entry = At(end_);
            entry.frame = end_;
            renderer_.Save(entry.state);
        }
        const std::size_t n = std::min<std::size_t>(frames, std::size_t(kSpacing - offset));
        renderer_.Continue(out, n);
        out += 2 * n;
        frames -= n;
        end_ += std::int64_t(n);
    }
}

std::int64_t RenderHistory::Splice(std::int64_t from) noexcept
{
    from = std::max(from, floor_);
    const std::int64_t at = (from + kSpacing - 1) / kSpacing * kSpacing;
    if (at < end_ && At(at).frame == at) {
        renderer_.Restore(At(at).state);
        // What was kept after the splice was rendered without the new
        // target; it will be kept again as the new audio is rendered.
        for (std::int64_t f = at + kSpacing; f < end_; f += kSpacing)
            At(f).frame = -1;
        end_ = at;
    }
    // Only now: which slots are free to trade depends on the state the
    // renderer resumes from.
    renderer_.Update();
    floor_ = end_;
    return end_;
}

std::size_t RenderHistory::Footprint() const noexcept
{
    return sizeof(*this) + entries_.capacity() * sizeof(Entry);
}

} // namespace loopsynth
