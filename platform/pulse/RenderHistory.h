#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "synth/LoopRenderer.h"

namespace platform {

using loopsynth::HarmonicGains;
using loopsynth::LoopRenderer;

// Lets a player replace audio it has already handed to the sound server:
// while appending, the renderer's state is kept at every kSpacing-th frame
// of the stream, so that a new target can start at an earlier frame, from
// exactly the state the first rendering had there. The signal is then
// continuous at the splice, as if the target had arrived at that frame.
//
// A kept state is small but for the voices' per-harmonic gains, which only
// a state taken while a voice fades harmonics in needs
// (LoopRenderer::NeedsGains); those go to a small pool that the newest
// overwrite. A state whose gains were overwritten cannot be restored, and
// a splice takes the next one that can.
//
// Audio thread only, like the renderer; nothing allocates but Cover(),
// which is for the moment a stream is made, before it renders.
// Frames are counted from the start of the stream.
class RenderHistory {
public:
    static constexpr std::uint32_t kSpacing = 64;
    // Gains the pool holds by default. A fade-in of harmonics lasts 5 ms,
    // so it is seen by 4 kept states at 48 kHz, 15 at 192 kHz: enough for
    // the fade-ins of a few retunes within the queue at any device rate.
    static constexpr std::size_t kKeptGains = 32;

    // Keeps states for the last `frames` frames at least (rounded up to
    // whole spacings): a splice further back than that is not possible.
    // `keptGains` sizes the pool (0: states taken during a fade-in of
    // harmonics are never restored).
    RenderHistory(LoopRenderer& renderer, std::size_t frames, std::size_t keptGains = kKeptGains);

    // Grows the history to keep states for `frames` frames and the pool to
    // `keptGains`, where it holds fewer (it never shrinks: a device at a
    // lower rate needs less), so that it is sized for the device's rate
    // once that is known. Allocates: only while nothing renders, before a
    // Reset().
    void Cover(std::size_t frames, std::size_t keptGains);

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
    // what it wrote before. Should that frame's state have lost its gains
    // to the pool, the next kept frame whose state is whole serves. With no
    // kept frame in reach (`from` at or past End(), older than what is
    // kept, or no whole state from there on) the target starts at End()
    // and nothing is rewritten. Returns the new End().
    std::int64_t Splice(std::int64_t from) noexcept;

    // Bytes this history holds, itself included.
    std::size_t Footprint() const noexcept;

private:
    struct Entry {
        std::int64_t frame = -1; // -1: empty
        LoopRenderer::Snapshot state;
        // For each voice that needs its gains: the pool write holding them.
        std::array<std::uint64_t, 2> gainsWrite{};
    };
    struct KeptGains {
        std::uint64_t write = ~std::uint64_t(0); // which write put them here; none yet
        HarmonicGains gains{};
    };

    Entry& At(std::int64_t frame) noexcept
    {
        return entries_[std::size_t(frame / kSpacing) % entries_.size()];
    }
    // The pool slot holding `entry`'s gains for voice `v`, or null when
    // they have been overwritten since.
    const HarmonicGains* KeptGainsOf(const Entry& entry, std::size_t v) const noexcept;
    bool Whole(const Entry& entry) const noexcept;

    LoopRenderer& renderer_;
    std::vector<Entry> entries_;
    std::vector<KeptGains> pool_;
    std::uint64_t poolWrites_ = 0;
    std::int64_t end_ = 0;
    // Frames before this are never rendered again: states kept before it
    // may refer to mailbox slots the renderer has given back since.
    std::int64_t floor_ = 0;
};

} // namespace platform
