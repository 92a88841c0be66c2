#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "synth/LoopSpectrum.h"

namespace loopsynth {

// What the UI wants to hear now.
struct LoopTarget {
    bool playing = false;
    std::uint32_t rate = 0;    // the image's own frames per second
    std::uint64_t shapeId = 0; // equal ids <=> equal spectra
    // Immutable once published. The audio side only reads through the raw
    // pointer while it owns the slot; reference counts change (and a
    // spectrum is freed) only on the UI thread, when it refills a slot.
    std::shared_ptr<const LoopSpectrum> spectrum;
};

// Hands the latest LoopTarget from one UI thread to one audio thread without
// locks or allocation on the audio side. Slots circulate: the UI owns one
// (the back slot it fills), one sits in the middle, and the audio side owns
// the other kAudioSlots (the current voice's, a fading voice's, a target
// held back until that fade ends, and a spare to trade). A slot is only
// touched by the thread that owns it, and ownership moves through the one
// atomic exchange, so the payload needs no atomics of its own. Publishing
// again before the audio side looked replaces the unread target: the audio
// side only ever sees the latest: a stop replaced before it looked is never
// heard.
class TargetMailbox {
public:
    static constexpr unsigned kAudioSlots = 4;
    static constexpr unsigned kSlots = kAudioSlots + 2;

    // UI thread.
    LoopTarget& Back() noexcept { return slots_[back_]; }
    void Publish() noexcept
    {
        const unsigned stop = slots_[back_].playing ? 0u : kStop;
        back_ = middle_.exchange(back_ | kFresh | stop, std::memory_order_acq_rel) & kIndexMask;
    }

    // Audio thread.
    bool HasNew() const noexcept
    {
        return (middle_.load(std::memory_order_relaxed) & kFresh) != 0;
    }
    // The unread target is a tone (not a stop).
    bool HasNewPlay() const noexcept
    {
        return (middle_.load(std::memory_order_relaxed) & (kFresh | kStop)) == kFresh;
    }
    // The unread target is a stop. Acquire: a level word the UI thread
    // stored (with release) after publishing a stop, once read (with
    // acquire), never shows here without that stop.
    bool HasNewStop() const noexcept
    {
        return (middle_.load(std::memory_order_acquire) & (kFresh | kStop)) == (kFresh | kStop);
    }

    // Gives `spare` (an audio-owned slot no voice reads) and takes the
    // latest published one.
    unsigned Exchange(unsigned spare) noexcept
    {
        return middle_.exchange(spare, std::memory_order_acq_rel) & kIndexMask;
    }
    // Audio thread: slots it owns. UI thread: only through Back().
    LoopTarget& Slot(unsigned index) noexcept { return slots_[index]; }

    // The slots the audio side owns at first.
    static constexpr std::array<unsigned, kAudioSlots> InitialAudioSlots() { return {2, 3, 4, 5}; }

private:
    static constexpr unsigned kIndexMask = 0xff;
    static constexpr unsigned kFresh = 0x100;
    static constexpr unsigned kStop = 0x200;

    std::array<LoopTarget, kSlots> slots_{};
    unsigned back_ = 0; // owned by the UI thread
    // Shared by the UI thread (Publish) and the audio thread (Exchange):
    // index of the middle slot, plus kFresh while the audio side has not
    // taken it.
    std::atomic<unsigned> middle_{1};
};

} // namespace loopsynth
