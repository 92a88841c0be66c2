#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "synth/LoopSpectrum.h"
#include "synth/TargetMailbox.h"

namespace loopsynth {

// Durations of the smoothing this renderer applies, in seconds.
struct RenderTimes {
    static constexpr double kFadeIn = 0.004;    // start from silence
    static constexpr double kFadeOut = 0.004;   // stop; must stay within 5 ms
    static constexpr double kCrossfade = 0.005; // one loop shape to another
    static constexpr double kLevel = 0.005;     // channel level change
    static constexpr double kHarmonic = 0.005;  // a harmonic coming below Nyquist
    // A harmonic that a retune would put at or above Nyquist fades out
    // first, at the pitch still playing, and the retune waits for it: as
    // short as a stop's fade, which is heard as clean, so that a crossing
    // is late by no more than that.
    static constexpr double kHarmonicOut = 0.004;
    static constexpr double kMaxGlide = 0.010;  // longest pitch glide
};

// A gain that moves to a new value along a raised cosine, whose slope is
// zero at both ends so the move itself adds no click.
class Ramp {
public:
    void Set(double value) noexcept;
    void To(double target, std::uint32_t frames) noexcept;
    double Next() noexcept; // the gain for the next frame
    double Value() const noexcept { return value_; }
    double Target() const noexcept { return to_; }
    bool Moving() const noexcept { return left_ != 0; }

private:
    double value_ = 0.0;
    double from_ = 0.0;
    double to_ = 0.0;
    std::uint32_t length_ = 0;
    std::uint32_t left_ = 0;
};

// Gain of each harmonic of a voice, [k] for k >= 1 ([0] is unused).
// Whenever no fade of harmonics runs (Voice::harmonicRampLeft == 0 and not
// Voice::fadingOut) it is 1 up to the voice's `allowed` and 0 above.
using HarmonicGains = std::array<double, kMaxHarmonics + 1>;

// One sounding loop: phase, pitch glide and overall gain. Its per-harmonic
// gains are the renderer's (LoopRenderer::Gains), which keeps a voice small
// enough to copy every few frames.
struct Voice {
    bool active = false;
    unsigned slot = 0;                   // mailbox slot holding `shape`
    const LoopSpectrum* shape = nullptr; // read-only while active
    std::uint64_t shapeId = 0;
    std::uint32_t rate = 0;              // image frames per second being played
    std::uint64_t phase = 0;             // loop periods, 2^64 per period
    std::uint64_t increment = 0;         // per frame once any glide ends
    double glideIncrement = 0.0;         // periods per frame during a glide
    double glideStep = 0.0;
    std::uint32_t glideLeft = 0;
    std::uint32_t allowed = 0;           // harmonics summed now
    std::uint32_t allowedAfterGlide = 0;
    std::uint32_t harmonicRampLeft = 0;  // frames left of fading in harmonics allowed anew
    // Harmonics kept+1 .. allowed fading out, times `upper`, before the
    // pitch may move to `rate` (whose Nyquist limit they would break):
    // meanwhile `increment` is the pitch that played when the fade began.
    bool fadingOut = false;
    std::uint32_t kept = 0;
    Ramp upper;
    Ramp gain;
    // The fundamental's cosine and sine at `turnPhase`, turned by the
    // step of `stepIncrement` frame by frame while the pitch holds, for
    // `turnLeft` more frames (see LoopRenderer::RenderVoice). Part of the
    // voice, so that a render split anywhere, or restored from a snapshot,
    // plays the same samples.
    double turnCos = 1.0, turnSin = 0.0;
    double stepCos = 1.0, stepSin = 0.0;
    std::uint64_t turnPhase = 0, stepIncrement = 0;
    std::uint32_t turnLeft = 0;
};

// The audio side of the loop player: takes the latest target from the
// mailbox at the start of each Render() call and synthesises it at the
// device rate. Renders in double, writes float. No allocation, lock, system
// call or wait after construction; every member is owned by the thread that
// calls Render() (the audio thread), except what the constructor's
// references point to.
class LoopRenderer {
public:
    LoopRenderer(TargetMailbox& mailbox, const std::atomic<std::uint32_t>& levelWord) noexcept;

    // Audio thread, from here on.
    // Sets the device's frames per second; what plays keeps playing at the
    // same pitch. Call before the first Render() and on any change.
    void SetDeviceRate(std::uint32_t deviceRate) noexcept;
    std::uint32_t DeviceRate() const noexcept { return deviceRate_; }

    // The output resumes after a gap (new stream): `leadInSeconds` of
    // silence (as long as the player's server needs), then a fade-in. What
    // plays goes on underneath, so the tone, its phase and the level carry
    // over.
    void Restart(double leadInSeconds) noexcept;
    // The output fades to silence over kFadeOut while what plays goes on
    // underneath: the end of a stream that another takes over.
    void FadeOutOutput() noexcept;

    // Writes `frames` interleaved stereo frames, after taking the latest
    // target and level (Update() then Continue()).
    void Render(float* out, std::size_t frames) noexcept;

    // A player that rewrites audio it already queued needs the new target
    // to start at the frame it rewrites from, not wherever the next render
    // happens to begin; these split Render() for it.
    // True when a target or level was published that Update() would take.
    bool HasUpdate() const noexcept;
    bool HasNewTarget() const noexcept { return mailbox_.HasNew(); }
    // A tone was published that the next render takes up, or one plays
    // and no stop came after it: what a new output starts with is more
    // than silence.
    bool HasSomethingToPlay() const noexcept;
    // Takes the latest target and level; they start at the next frame.
    void Update() noexcept;
    // Writes `frames` interleaved stereo frames of what was taken so far.
    void Continue(float* out, std::size_t frames) noexcept;

    // Everything rendering changes, so that rendering can resume from an
    // earlier frame exactly as it went the first time, but for the voices'
    // per-harmonic gains: those follow from the voice except while it fades
    // harmonics in or out (NeedsGains), and only then need keeping (Gains()). Slot
    // ownership is not part of it: a restored state may only refer to
    // slots this renderer still owns (whoever keeps snapshots sees to that).
    struct Snapshot {
        std::array<Voice, 2> voices{};
        unsigned current = 0;
        bool pendingValid = false;
        unsigned pendingSlot = 0;
        std::uint32_t levelSeen = 0;
        Ramp channelGain[2];
        Ramp master;
        std::uint32_t leadIn = 0;
    };
    void Save(Snapshot& to) const noexcept;
    // Whether restoring a saved `voice` needs its per-harmonic gains as they
    // were at the save. An inactive voice's are set afresh before any use.
    static bool NeedsGains(const Voice& voice) noexcept
    {
        return voice.active && (voice.harmonicRampLeft != 0 || voice.fadingOut);
    }
    // The per-harmonic gains of the voice Save() puts in voices[v].
    const HarmonicGains& Gains(unsigned v) const noexcept { return gains_[v]; }
    // `gains[v]` points to Gains(v) as it was at the save wherever
    // NeedsGains(from.voices[v]); elsewhere it is not read.
    void Restore(const Snapshot& from, const std::array<const HarmonicGains*, 2>& gains) noexcept;

private:
    void Pickup() noexcept;
    void Apply(unsigned slot) noexcept;
    void ApplyStop() noexcept;
    void ReadLevel() noexcept;
    // Whether the last frame rendered carried any sound.
    bool Audible() const noexcept;
    void StartVoice(Voice& voice, unsigned slot, const LoopTarget& target,
                    std::uint64_t phase) noexcept;
    void Retune(Voice& voice, std::uint32_t rate) noexcept;
    // Glides (or steps, where nothing sounds) from the pitch playing now to
    // `voice.rate`; every harmonic summed must be below Nyquist there.
    void Glide(Voice& voice) noexcept;
    // Ends a fade-out of harmonics where it is: they keep the gain they
    // reached and fade back in.
    void StopFadingOut(Voice& voice) noexcept;
    // The fade-out has reached silence: those harmonics go, the retune goes on.
    void EndFadeOut(Voice& voice) noexcept;
    void SetAllowed(Voice& voice, std::uint32_t allowed) noexcept;
    HarmonicGains& GainsOf(const Voice& voice) noexcept
    {
        return gains_[std::size_t(&voice - voices_.data())];
    }
    std::uint32_t Allowed(const LoopSpectrum& shape, std::uint32_t rate) const noexcept;
    void RenderVoice(Voice& voice, double* left, double* right, std::size_t frames) noexcept;
    // An owned slot no voice reads, or kNoSlot (never, by construction).
    unsigned FindSpare() const noexcept;
    static constexpr unsigned kNoSlot = ~0u;
    std::uint32_t Frames(double seconds) const noexcept;

    TargetMailbox& mailbox_;
    const std::atomic<std::uint32_t>& levelWord_; // written by the UI thread

    std::uint32_t deviceRate_ = 48000;
    std::array<unsigned, TargetMailbox::kAudioSlots> owned_;
    std::array<Voice, 2> voices_{};
    std::array<HarmonicGains, 2> gains_{}; // of voices_[0] and voices_[1]
    unsigned current_ = 0; // the voice new targets go to; the other fades out
    // A new loop shape that arrived during a crossfade waits here until the
    // fading voice is free (at most one crossfade).
    bool pendingValid_ = false;
    unsigned pendingSlot_ = 0;
    std::uint32_t levelSeen_ = 0;
    Ramp channelGain_[2];
    Ramp master_;
    std::uint32_t leadIn_ = 0; // frames of silence left before master_ rises

    static constexpr std::size_t kBlock = 256;
    double mixLeft_[kBlock];
    double mixRight_[kBlock];
};

} // namespace loopsynth
