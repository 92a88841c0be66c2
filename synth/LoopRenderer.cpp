#include "synth/LoopRenderer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace loopsynth {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kPeriodsPerPhase = 0x1p-64;
constexpr double kPhasePerPeriod = 0x1p64;
// How many frames the fundamental is turned by rotation before it is set
// from the exact phase again.
constexpr std::uint32_t kTurnFrames = 256;

// A glide changes the per-frame angle step by at most
//     kGlideSlack * max(w1, w2)^2 + min(w1, w2)^2   (radians per frame^2),
// so the second difference of a sine of amplitude A, which is about
// A (w^2 + dw), never exceeds 1.04 A (w1^2 + w2^2): the glide is no
// rougher than the two steady tones on either side of it.
constexpr double kGlideSlack = 0.04;

// Adds harmonics first..last, each times its gain, to l (and r), given
// the cosine and sine of the fundamental's angle (`c1`, `s1`) and of
// (first - 1) times it (`c`, `s`, which it leaves at last's), by recurrence.
// The mono case is its own instance so that the sine image, mono, pays for
// one channel only.
template <bool Stereo>
inline void AddHarmonics(double c1, double s1, double& c, double& s, std::uint32_t first,
                         std::uint32_t last, const double* g, const double* a0, const double* b0,
                         const double* a1, const double* b1, double& l, double& r) noexcept
{
    for (std::uint32_t k = first; k <= last; ++k) {
        const double next = c * c1 - s * s1;
        s = s * c1 + c * s1;
        c = next;
        l += g[k] * (a0[k - 1] * c + b0[k - 1] * s);
        if constexpr (Stereo)
            r += g[k] * (a1[k - 1] * c + b1[k - 1] * s);
    }
}

// Harmonics 1..count, those above `kept` times `upper` as well.
template <bool Stereo>
inline void AddVoiceHarmonics(double c1, double s1, std::uint32_t count, std::uint32_t kept,
                              double upper, const double* g, const double* a0, const double* b0,
                              const double* a1, const double* b1, double& l, double& r) noexcept
{
    double c = 1.0, s = 0.0;
    const std::uint32_t full = std::min(count, kept);
    AddHarmonics<Stereo>(c1, s1, c, s, 1, full, g, a0, b0, a1, b1, l, r);
    if (full < count) {
        double lu = 0.0, ru = 0.0;
        AddHarmonics<Stereo>(c1, s1, c, s, full + 1, count, g, a0, b0, a1, b1, lu, ru);
        l += upper * lu;
        r += upper * ru;
    }
}

// The gains of a voice that fades no harmonic in.
void SetSteadyGains(HarmonicGains& gains, std::uint32_t allowed) noexcept
{
    std::fill(gains.begin(), gains.end(), 0.0);
    std::fill(gains.begin() + 1, gains.begin() + allowed + 1, 1.0);
}

// Library code that ran on this thread before (the sound server's client
// library copying our blocks, for one) may leave the upper halves of the
// vector registers in use. Until something clears them, every plain SSE
// instruction of the synthesis pays for it: measured, the whole program
// took twice the CPU while playing. Clearing them costs next to nothing.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx"))) void ClearUpperVectorStateWithAvx() noexcept
{
    __builtin_ia32_vzeroupper();
}

inline void ClearUpperVectorState() noexcept
{
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        ClearUpperVectorStateWithAvx();
}
#else
inline void ClearUpperVectorState() noexcept {}
#endif

} // namespace

void Ramp::Set(double value) noexcept
{
    value_ = from_ = to_ = value;
    length_ = left_ = 0;
}

void Ramp::To(double target, std::uint32_t frames) noexcept
{
    if (target == to_ && (left_ != 0 || value_ == target))
        return;
    from_ = value_;
    to_ = target;
    length_ = left_ = frames;
    if (frames == 0)
        value_ = target;
}

double Ramp::Next() noexcept
{
    if (left_ != 0) {
        --left_;
        if (left_ == 0) {
            value_ = to_;
        } else {
            const double x = double(length_ - left_) / double(length_);
            value_ = from_ + (to_ - from_) * (0.5 - 0.5 * std::cos(std::numbers::pi * x));
        }
    }
    return value_;
}

LoopRenderer::LoopRenderer(TargetMailbox& mailbox, const std::atomic<std::uint32_t>& levelWord) noexcept
    : mailbox_(mailbox), levelWord_(levelWord), owned_(TargetMailbox::InitialAudioSlots())
{
    levelSeen_ = levelWord_.load(std::memory_order_relaxed);
    channelGain_[0].Set(double(levelSeen_ & 0xffffu) / 65535.0);
    channelGain_[1].Set(double(levelSeen_ >> 16) / 65535.0);
    master_.Set(1.0);
}

std::uint32_t LoopRenderer::Frames(double seconds) const noexcept
{
    return std::max<std::uint32_t>(1, std::uint32_t(std::lround(seconds * deviceRate_)));
}

void LoopRenderer::SetDeviceRate(std::uint32_t deviceRate) noexcept
{
    if (deviceRate == 0)
        return;
    deviceRate_ = deviceRate;
    for (Voice& voice : voices_) {
        if (!voice.active)
            continue;
        const LoopSpectrum& shape = *voice.shape;
        if (voice.fadingOut)
            StopFadingOut(voice);
        voice.increment = PhaseIncrement(voice.rate, shape.frames, deviceRate_);
        voice.glideLeft = 0;
        voice.allowedAfterGlide = Allowed(shape, voice.rate);
        SetAllowed(voice, voice.allowedAfterGlide);
    }
}

void LoopRenderer::Restart(double leadInSeconds) noexcept
{
    master_.Set(0.0);
    leadIn_ = Frames(std::max(leadInSeconds, 0.0));
}

void LoopRenderer::FadeOutOutput() noexcept
{
    leadIn_ = 0;
    master_.To(0.0, Frames(RenderTimes::kFadeOut));
}

std::uint32_t LoopRenderer::Allowed(const LoopSpectrum& shape, std::uint32_t rate) const noexcept
{
    return HarmonicsBelowNyquist(shape.harmonics, shape.frames, rate, deviceRate_);
}

void LoopRenderer::SetAllowed(Voice& voice, std::uint32_t allowed) noexcept
{
    if (allowed < voice.allowed) {
        // Only a new device rate gets here (a retune fades them out first):
        // at that rate they would alias from its first frame on, and the
        // stream it starts opens silent (Restart), so nothing is heard go.
        HarmonicGains& gains = GainsOf(voice);
        std::fill(gains.begin() + allowed + 1, gains.begin() + voice.allowed + 1, 0.0);
    } else if (allowed > voice.allowed) {
        voice.harmonicRampLeft = Frames(RenderTimes::kHarmonic);
    }
    voice.allowed = allowed;
}

void LoopRenderer::StartVoice(Voice& voice, unsigned slot, const LoopTarget& target,
                              std::uint64_t phase) noexcept
{
    const LoopSpectrum& shape = *target.spectrum;
    voice.active = true;
    voice.slot = slot;
    voice.shape = &shape;
    voice.shapeId = target.shapeId;
    voice.rate = target.rate;
    voice.phase = phase;
    voice.increment = PhaseIncrement(target.rate, shape.frames, deviceRate_);
    voice.glideLeft = 0;
    voice.allowed = voice.allowedAfterGlide = Allowed(shape, target.rate);
    voice.harmonicRampLeft = 0;
    voice.fadingOut = false;
    voice.kept = 0;
    voice.upper.Set(1.0);
    SetSteadyGains(GainsOf(voice), voice.allowed);
    voice.gain.Set(0.0);
}

void LoopRenderer::Retune(Voice& voice, std::uint32_t rate) noexcept
{
    voice.rate = rate;
    const std::uint32_t allowed = Allowed(*voice.shape, rate);
    voice.allowedAfterGlide = allowed;
    if (allowed < voice.allowed) {
        // Some harmonic summed now would be at or above Nyquist at the new
        // pitch, and on the way there it would alias, faded or not. It
        // fades out first, here, where it is still below; the pitch holds
        // meanwhile (wherever a glide had got to) and moves once it is gone.
        if (voice.glideLeft != 0) {
            // Below half a period per frame, since harmonics sound: no overflow.
            voice.increment = std::uint64_t(voice.glideIncrement * kPhasePerPeriod + 0.5);
            voice.glideLeft = 0;
        }
        if (!voice.fadingOut || allowed < voice.kept) {
            // Starting afresh, or more must go than the fade under way
            // takes: what fades keeps the gain it reached and goes from there.
            if (voice.fadingOut)
                StopFadingOut(voice);
            voice.fadingOut = true;
            voice.kept = allowed;
            voice.upper.Set(1.0);
            voice.upper.To(0.0, Frames(RenderTimes::kHarmonicOut));
        }
        // Otherwise the fade under way takes at least what must go; any of
        // it the new pitch allows fades back in after the glide.
        return;
    }
    if (voice.fadingOut)
        StopFadingOut(voice); // the new pitch allows all of them: back they come
    Glide(voice);
}

void LoopRenderer::Glide(Voice& voice) noexcept
{
    const LoopSpectrum& shape = *voice.shape;
    const std::uint64_t increment = PhaseIncrement(voice.rate, shape.frames, deviceRate_);
    const double from =
        voice.glideLeft != 0 ? voice.glideIncrement : double(voice.increment) * kPeriodsPerPhase;
    const double to = double(increment) * kPeriodsPerPhase;
    const bool bothAudible = voice.allowed != 0 && voice.allowedAfterGlide != 0;

    voice.increment = increment;
    if (!bothAudible || from == to) {
        // Nothing to glide between when either end is above Nyquist: only
        // DC sounds there.
        voice.glideLeft = 0;
        SetAllowed(voice, voice.allowedAfterGlide);
        return;
    }
    const double w1 = kTwoPi * from;
    const double w2 = kTwoPi * to;
    const double lo = std::min(w1, w2);
    const double hi = std::max(w1, w2);
    const double maxStep = kGlideSlack * hi * hi + lo * lo;
    const double frames = std::ceil((hi - lo) / maxStep);
    const std::uint32_t glide = std::uint32_t(
        std::clamp(frames, 1.0, double(Frames(RenderTimes::kMaxGlide))));
    voice.glideIncrement = from;
    voice.glideStep = (to - from) / double(glide);
    voice.glideLeft = glide;
    // Every harmonic summed is below Nyquist at both ends (Retune saw to
    // that), so all through the glide; those the new pitch adds come in,
    // faded, once it ends.
}

void LoopRenderer::StopFadingOut(Voice& voice) noexcept
{
    HarmonicGains& gains = GainsOf(voice);
    const double upper = voice.upper.Value();
    for (std::uint32_t k = voice.kept + 1; k <= voice.allowed; ++k)
        gains[k] *= upper;
    voice.fadingOut = false;
    voice.upper.Set(1.0);
    voice.harmonicRampLeft = Frames(RenderTimes::kHarmonic);
}

void LoopRenderer::EndFadeOut(Voice& voice) noexcept
{
    HarmonicGains& gains = GainsOf(voice);
    std::fill(gains.begin() + voice.kept + 1, gains.begin() + voice.allowed + 1, 0.0);
    voice.allowed = voice.kept;
    voice.fadingOut = false;
    voice.upper.Set(1.0);
    Glide(voice);
}

unsigned LoopRenderer::FindSpare() const noexcept
{
    for (unsigned slot : owned_) {
        bool used = pendingValid_ && pendingSlot_ == slot;
        for (const Voice& voice : voices_)
            used = used || (voice.active && voice.slot == slot);
        if (!used)
            return slot;
    }
    // Four slots and at most three in use (two voices and a pending
    // shape), so this does not happen; were it to, handing away a slot a
    // voice still reads would let the UI thread free its spectrum.
    assert(false && "no spare mailbox slot");
    return kNoSlot;
}

void LoopRenderer::Pickup() noexcept
{
    if (!mailbox_.HasNew())
        return;
    const unsigned spare = FindSpare();
    if (spare == kNoSlot)
        return; // the new target stays in the mailbox: nothing is handed away
    const unsigned slot = mailbox_.Exchange(spare);
    std::replace(owned_.begin(), owned_.end(), spare, slot);
    pendingValid_ = false; // superseded
    Apply(slot);
}

void LoopRenderer::ApplyStop() noexcept
{
    Voice& current = voices_[current_];
    if (current.active)
        current.gain.To(0.0, Frames(RenderTimes::kFadeOut));
}

void LoopRenderer::Apply(unsigned slot) noexcept
{
    const LoopTarget& target = mailbox_.Slot(slot);
    Voice& current = voices_[current_];
    Voice& other = voices_[1 - current_];

    if (!target.playing) {
        ApplyStop();
        return;
    }
    if (current.active && current.shapeId == target.shapeId) {
        // Same loop shape: keep the phase, glide to the new pitch.
        current.slot = slot;
        current.shape = target.spectrum.get();
        Retune(current, target.rate);
        current.gain.To(1.0, Frames(RenderTimes::kFadeIn));
        return;
    }
    if (!current.active) {
        StartVoice(current, slot, target, 0);
        current.gain.To(1.0, Frames(RenderTimes::kFadeIn));
        return;
    }
    if (other.active) {
        pendingValid_ = true;
        pendingSlot_ = slot;
        return;
    }
    current_ = 1 - current_;
    current.gain.To(0.0, Frames(RenderTimes::kCrossfade));
    StartVoice(other, slot, target, current.phase);
    other.gain.To(1.0, Frames(RenderTimes::kCrossfade));
}

bool LoopRenderer::HasSomethingToPlay() const noexcept
{
    if (mailbox_.HasNew())
        return mailbox_.HasNewPlay(); // a stop replaces whatever played
    for (const Voice& voice : voices_) {
        if (voice.active)
            return true;
    }
    return false;
}

bool LoopRenderer::Audible() const noexcept
{
    if (master_.Value() == 0.0)
        return false;
    for (const Voice& voice : voices_) {
        if (voice.active && voice.gain.Value() != 0.0)
            return true;
    }
    return false;
}

void LoopRenderer::ReadLevel() noexcept
{
    const std::uint32_t word = levelWord_.load(std::memory_order_acquire);
    if (word == levelSeen_)
        return;
    const double left = double(word & 0xffffu) / 65535.0;
    const double right = double(word >> 16) / 65535.0;
    if (!Audible()) {
        // Nothing sounds, so nothing can click: the next sound starts at
        // this level instead of ramping to it from the old one, which a
        // fade-in from a higher level would overshoot.
        levelSeen_ = word;
        channelGain_[0].Set(left);
        channelGain_[1].Set(right);
        return;
    }
    const Voice& current = voices_[current_];
    if (mailbox_.HasNewStop() || !current.active || current.gain.Target() == 0.0) {
        // On the way to silence: a stop published since this render took
        // its target, or a fade-out. Raising the level now would be heard
        // on the tail (closing a window sets full level right after its
        // stop), so the change waits until the tone has gone, or until a
        // new target supersedes the stop.
        return;
    }
    levelSeen_ = word;
    const std::uint32_t frames = Frames(RenderTimes::kLevel);
    channelGain_[0].To(left, frames);
    channelGain_[1].To(right, frames);
}

void LoopRenderer::RenderVoice(Voice& voice, double* left, double* right,
                               std::size_t frames) noexcept
{
    const LoopSpectrum& shape = *voice.shape;
    const bool stereo = shape.channels == 2;
    const double* a0 = shape.cosine[0].data();
    const double* b0 = shape.sine[0].data();
    const double* a1 = stereo ? shape.cosine[1].data() : a0;
    const double* b1 = stereo ? shape.sine[1].data() : b0;
    double* g = GainsOf(voice).data();
    const double harmonicStep = 1.0 / double(Frames(RenderTimes::kHarmonic));
    // While the pitch holds, the fundamental turns by the same angle every
    // frame, and turning it by that rotation costs a few multiplications
    // where a cosine and a sine cost most of the frame. It is set from the
    // exact phase again every kTurnFrames frames, during a glide, and
    // whenever the phase or the pitch was set from outside, so the
    // rotation's rounding never builds up (about 1e-13 of full scale at
    // most, far below what the tone's purity allows).
    double c1 = voice.turnCos, s1 = voice.turnSin;

    for (std::size_t i = 0; i < frames && voice.active; ++i) {
        const std::uint32_t count = voice.allowed;
        const std::uint32_t kept = voice.fadingOut ? voice.kept : count;
        const double upper = voice.fadingOut ? voice.upper.Next() : 1.0;
        double l = shape.dc[0];
        double r = shape.dc[1];
        if (voice.turnLeft == 0 || voice.glideLeft != 0 || voice.phase != voice.turnPhase ||
            voice.increment != voice.stepIncrement) {
            const double angle = kTwoPi * (double(voice.phase) * kPeriodsPerPhase);
            c1 = std::cos(angle);
            s1 = std::sin(angle);
            voice.turnLeft = 0;
            if (voice.glideLeft == 0) {
                if (voice.increment != voice.stepIncrement) {
                    const double step = kTwoPi * (double(voice.increment) * kPeriodsPerPhase);
                    voice.stepCos = std::cos(step);
                    voice.stepSin = std::sin(step);
                    voice.stepIncrement = voice.increment;
                }
                voice.turnLeft = kTurnFrames;
            }
        }
        if (stereo) {
            AddVoiceHarmonics<true>(c1, s1, count, kept, upper, g, a0, b0, a1, b1, l, r);
        } else {
            AddVoiceHarmonics<false>(c1, s1, count, kept, upper, g, a0, b0, a1, b1, l, r);
            r = l;
        }
        const double gain = voice.gain.Next();
        left[i] += gain * l;
        right[i] += gain * r;

        if (voice.glideLeft != 0) {
            voice.glideIncrement += voice.glideStep;
            voice.phase += std::uint64_t(voice.glideIncrement * kPhasePerPeriod + 0.5);
            if (--voice.glideLeft == 0)
                SetAllowed(voice, voice.allowedAfterGlide);
        } else {
            voice.phase += voice.increment;
        }
        if (voice.turnLeft != 0) {
            --voice.turnLeft;
            voice.turnPhase = voice.phase;
            const double next = c1 * voice.stepCos - s1 * voice.stepSin;
            s1 = s1 * voice.stepCos + c1 * voice.stepSin;
            c1 = next;
        }
        if (voice.harmonicRampLeft != 0) {
            // The end of a glide may have just allowed more harmonics and
            // started their ramp; when that ramp is a single frame (device
            // rates below 300 Hz) it ends here and must bring them in too.
            // Longer ramps are never at their end in the frame they start.
            const bool last = --voice.harmonicRampLeft == 0;
            const std::uint32_t ramped = last ? voice.allowed : count;
            for (std::uint32_t k = 1; k <= ramped; ++k)
                g[k] = last ? 1.0 : std::min(1.0, g[k] + harmonicStep);
        }
        if (voice.fadingOut && !voice.upper.Moving())
            EndFadeOut(voice); // its last frame was this one: the glide starts with the next
        if (gain == 0.0 && !voice.gain.Moving() && voice.gain.Target() == 0.0)
            voice.active = false;
    }
    voice.turnCos = c1;
    voice.turnSin = s1;
}

void LoopRenderer::Render(float* out, std::size_t frames) noexcept
{
    Update();
    Continue(out, frames);
}

bool LoopRenderer::HasUpdate() const noexcept
{
    return mailbox_.HasNew() || levelWord_.load(std::memory_order_relaxed) != levelSeen_;
}

void LoopRenderer::Update() noexcept
{
    Pickup();
    ReadLevel();
}

void LoopRenderer::Save(Snapshot& to) const noexcept
{
    to.voices = voices_;
    to.current = current_;
    to.pendingValid = pendingValid_;
    to.pendingSlot = pendingSlot_;
    to.levelSeen = levelSeen_;
    to.channelGain[0] = channelGain_[0];
    to.channelGain[1] = channelGain_[1];
    to.master = master_;
    to.leadIn = leadIn_;
}

void LoopRenderer::Restore(const Snapshot& from,
                           const std::array<const HarmonicGains*, 2>& gains) noexcept
{
    voices_ = from.voices;
    for (std::size_t v = 0; v < voices_.size(); ++v) {
        if (NeedsGains(voices_[v])) {
            assert(gains[v] != nullptr);
            gains_[v] = *gains[v];
        } else {
            SetSteadyGains(gains_[v], voices_[v].allowed);
        }
    }
    current_ = from.current;
    pendingValid_ = from.pendingValid;
    pendingSlot_ = from.pendingSlot;
    levelSeen_ = from.levelSeen;
    channelGain_[0] = from.channelGain[0];
    channelGain_[1] = from.channelGain[1];
    master_ = from.master;
    leadIn_ = from.leadIn;
}

void LoopRenderer::Continue(float* out, std::size_t frames) noexcept
{
    ClearUpperVectorState();
    while (frames != 0) {
        if (pendingValid_ && !voices_[1 - current_].active) {
            pendingValid_ = false;
            Apply(pendingSlot_);
        }
        const std::size_t n = std::min(frames, kBlock);
        std::fill(mixLeft_, mixLeft_ + n, 0.0);
        std::fill(mixRight_, mixRight_ + n, 0.0);
        for (Voice& voice : voices_) {
            if (voice.active)
                RenderVoice(voice, mixLeft_, mixRight_, n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            double master = 0.0;
            if (leadIn_ == 0)
                master = master_.Next();
            else if (--leadIn_ == 0)
                master_.To(1.0, Frames(RenderTimes::kFadeIn));
            out[2 * i] = float(mixLeft_[i] * channelGain_[0].Next() * master);
            out[2 * i + 1] = float(mixRight_[i] * channelGain_[1].Next() * master);
        }
        out += 2 * n;
        frames -= n;
    }
}

} // namespace loopsynth
