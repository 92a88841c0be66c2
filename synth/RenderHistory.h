#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "synth/LoopRenderer.h"

namespace loopsynth {

// Lets a player replace audio it has already handed to the sound server:
// while appending, the renderer's state is kept at every kSpacing-th frame
// of the stream, so that a new target can start at an earlier frame, from
// exactly the state the first rendering had there. The signal is then
// continuous at the splice, as if the target had arrived at that frame.
//
// Audio thread only, like the renderer; no allocation after construction.
// Frames are counted from the start of the stream.
class RenderHistory {
public:
    static constexpr std::uint32_t kSpacing = 64;

    // Keeps states for the last `frames` frames at least (rounded up to
    // whole spacings): a splice further back than that is not possible.
    RenderHistory(LoopRenderer& renderer, std::size_t frames);

    // A new stream: nothing is kept, the next frame rendered is `frame`.
    void Reset(std::int64_t frame) noexcept;

    // The next frame Append() renders.
    std::int64_t End() const noexcept { return end_; }

    // Renders `frames` frames at End() without looking for new targets.
    void Append(float* out, std::size_t frames) noexcept;

    // Takes the latest target and level so that they start at the first
    // kept frame at or after `from` (and never before an earlier splice),
    // then moves End() back there: the caller renders the frames from the
    // new End() to the old one again with Append() and writes them over
    // what it wrote before. With no kept frame in reach (`from` at or past
    // End(), or older than what is kept) the target starts at End() and
    // nothing is rewritten. Returns the new End().
    std::int64_t Splice(std::int64_t from) noexcept;

    // Bytes this history holds, itself included.
    std::size_t Footprint() const noexcept;

private:
    struct Entry {
        std::int64_t frame = -1; // -1: empty
        LoopRenderer::Snapshot state;
    };

    Entry& At(std::int64_t frame) noexcept
    {
        return entries_[std::size_t(frame / kSpacing) % entries_.size()];
    }

    LoopRenderer& renderer_;
    std::vector<Entry> entries_;
    std::int64_t end_ = 0;
    // Frames before this are never rendered again: states kept before it
    // may refer to mailbox slots the renderer has given back since.
    std::int64_t floor_ = 0;
};

} // namespace loopsynth
