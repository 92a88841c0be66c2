#include "platform/pulse/RenderHistory.h"

#include <algorithm>

namespace platform {

RenderHistory::RenderHistory(LoopRenderer& renderer, std::size_t frames, std::size_t keptGains)
    : renderer_(renderer), entries_((frames + kSpacing - 1) / kSpacing + 1), pool_(keptGains)
{
}

void RenderHistory::Cover(std::size_t frames, std::size_t keptGains)
{
    const std::size_t entries = (frames + kSpacing - 1) / kSpacing + 1;
    if (entries > entries_.size())
        entries_.resize(entries);
    if (keptGains > pool_.size()) {
        // Which write a slot holds depends on the pool's size: start over.
        pool_.assign(keptGains, KeptGains{});
        poolWrites_ = 0;
    }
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
            for (std::size_t v = 0; v < entry.state.voices.size(); ++v) {
                if (pool_.empty() || !LoopRenderer::NeedsGains(entry.state.voices[v]))
                    continue;
                KeptGains& kept = pool_[poolWrites_ % pool_.size()];
                kept.write = entry.gainsWrite[v] = poolWrites_++;
                kept.gains = renderer_.Gains(unsigned(v));
            }
        }
        const std::size_t n = std::min<std::size_t>(frames, std::size_t(kSpacing - offset));
        renderer_.Continue(out, n);
        out += 2 * n;
        frames -= n;
        end_ += std::int64_t(n);
    }
}

const HarmonicGains* RenderHistory::KeptGainsOf(const Entry& entry, std::size_t v) const noexcept
{
    if (pool_.empty())
        return nullptr;
    const KeptGains& kept = pool_[entry.gainsWrite[v] % pool_.size()];
    return kept.write == entry.gainsWrite[v] ? &kept.gains : nullptr;
}

bool RenderHistory::Whole(const Entry& entry) const noexcept
{
    for (std::size_t v = 0; v < entry.state.voices.size(); ++v) {
        if (LoopRenderer::NeedsGains(entry.state.voices[v]) && KeptGainsOf(entry, v) == nullptr)
            return false;
    }
    return true;
}

std::int64_t RenderHistory::Splice(std::int64_t from) noexcept
{
    from = std::max(from, floor_);
    std::int64_t at = (from + kSpacing - 1) / kSpacing * kSpacing;
    if (at < end_ && At(at).frame == at) {
        // Every kSpacing-th frame from here to the end is kept; a later
        // whole state is as exact a place to start, only later.
        while (at < end_ && !Whole(At(at)))
            at += kSpacing;
    }
    if (at < end_ && At(at).frame == at) {
        const Entry& entry = At(at);
        renderer_.Restore(entry.state, {KeptGainsOf(entry, 0), KeptGainsOf(entry, 1)});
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
    return sizeof(*this) + entries_.capacity() * sizeof(Entry) + pool_.capacity() * sizeof(KeptGains);
}

} // namespace platform
