#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlayerLevel.h"
#include "platform/SoundPlayer.h"
#include "platform/wasapi/MixFormat.h"
#include "player/OutputPolicy.h"
#include "synth/LoopPlayerCore.h"

struct IMMDeviceEnumerator;
struct IAudioClient;
struct IAudioRenderClient;

namespace platform::wasapi {

class DeviceEvents;

// SoundPlayer on the Windows audio engine (WASAPI, shared mode): one
// event-driven stream at the device's own mix format and rate, filled
// with exactly the frames each event leaves free (the buffer less its
// padding) by the same synthesis as on Linux, so nothing resamples the
// tone between the renderer and the engine and the level is the
// renderer's own ramp (ISimpleAudioVolume would step the gain of frames
// already queued). A change (PlayLoop, Stop, level) is heard a buffer or
// so later: about 30 ms under wine.
//
// A backend of player::OutputPolicy: the sink is an endpoint id (""
// lets the engine choose its default), a stream is one IAudioClient. The
// default render endpoint is followed through IMMNotificationClient; a
// stream whose endpoint is invalidated is lost and reopened with a
// fade-in; with no endpoint at all the player stays silent and retries,
// as the policy times it.
//
// Threads, three of them:
//   - the UI thread: PlayLoop, Stop, SetLevelWord, the constructor and
//     the destructor (which closes, bounded by the policy's close limit);
//   - the control thread, the player's own, COM in the multithreaded
//     apartment: the enumerator, the policy and every command of it,
//     creating and releasing the streams. It sleeps on an event with the
//     policy's WakeAt as the timeout, so it wakes for the time asked, for
//     the render thread's news and for the endpoint notifications (which
//     the engine delivers on threads of its own and which are queued for
//     it under a mutex only those threads take);
//   - the render thread, the player's own, in MMCSS's "Pro Audio" class
//     where avrt.dll has it: it waits for the streams' buffer events,
//     owns the renderer and writes every buffer. It allocates nothing and
//     takes no lock; it meets the control thread only in the slots'
//     atomics.
class WasapiSoundPlayer final : public SoundPlayer, public LevelWordSink, private player::OutputBackend {
public:
    WasapiSoundPlayer();
    ~WasapiSoundPlayer() override;
    WasapiSoundPlayer(const WasapiSoundPlayer&) = delete;
    WasapiSoundPlayer& operator=(const WasapiSoundPlayer&) = delete;

    // Copies and analyses the image; the next buffer plays it. False for
    // a malformed image, or when the audio engine cannot be reached at all.
    bool PlayLoop(const void* image, std::size_t size) override;
    void Stop() override;
    // The image is copied: a retune is a PlayLoop alone.
    bool ReadsImageWhilePlaying() const noexcept override { return false; }
    void SetLevelWord(std::uint32_t word) noexcept override;

    // Any thread: the policy's phase as last seen by the control thread,
    // and the mix rate of the stream that plays (0: none yet).
    player::Phase CurrentPhase() const noexcept { return phase_.load(std::memory_order_acquire); }
    std::uint32_t DeviceRate() const noexcept { return deviceRate_.load(std::memory_order_acquire); }
    // Streams the policy asked for so far, made or not: how often a
    // missing device is tried.
    std::uint64_t StreamsTried() const noexcept { return streamsTried_.load(std::memory_order_relaxed); }

private:
    // One stream. Two exist at most: the current one and, during a
    // hand-over or a close, the one fading out for it.
    struct Slot {
        enum State : int {
            Free,    // the control thread's, holding nothing
            Live,    // the render thread fills it
            Retired, // the render thread has let it go: the control thread releases it
        };
        std::atomic<int> state{Free};

        // Set by the control thread while Free; read-only once Live.
        player::StreamId id = 0;
        player::Entry entry = player::Entry::First;
        std::string sink; // the endpoint's id
        IAudioClient* client = nullptr;
        IAudioRenderClient* render = nullptr;
        void* event = nullptr; // the buffer event, a HANDLE
        std::uint32_t bufferFrames = 0;
        MixFormat format;
        std::vector<float> scratch; // stereo, bufferFrames frames

        // Control thread to render thread.
        std::atomic<bool> fadeOut{false};
        std::atomic<bool> retire{false};
        // Render thread to control thread (each taken with an exchange).
        std::atomic<bool> ready{false};
        std::atomic<bool> fadePlayed{false};
        std::atomic<bool> lost{false};

        // Render thread only, while Live.
        bool started = false;
        bool dead = false;          // lost: never touched again
        bool fading = false;        // its fade asked for and being rendered
        bool fadeDone = false;      // rendered; waiting for it to be played
        bool faded = false;         // its fade was asked for: it never takes the renderer again
        std::uint32_t fadeLeft = 0; // frames of the fade still to render
        std::uint64_t written = 0;  // frames handed to the engine
        std::uint64_t playedBy = 0; // the fade has been heard once this many are played
    };

    // A notification of the endpoints, for the control thread.
    struct Notice {
        enum Kind { Default, Gone } kind;
        std::string device;
    };

    // player::OutputBackend, on the control thread.
    bool Connect() override;
    void Disconnect() override;
    bool Open(player::StreamId id, const player::Output& output, player::Entry entry) override;
    void FadeOut(player::StreamId id) override;
    void Drop(player::StreamId id) override;
    void AskDefault() override;
    void WakeAt(player::Time when) override;

    // Control thread.
    void ControlThread();
    void TakeNews(player::Time now);
    std::string DefaultDevice();
    Slot* Find(player::StreamId id) noexcept;
    void Release(Slot& slot);
    void Wake() noexcept; // any thread: the control thread looks again

    // Called by DeviceEvents, on the engine's threads.
    friend class DeviceEvents;
    void Notify(Notice notice);

    // Render thread.
    void RenderThread();
    void Fill(Slot& slot) noexcept;
    void Lose(Slot& slot) noexcept;

    loopsynth::LoopPlayerCore core_;

    // Created by the constructor, closed by the destructor after both
    // threads have ended.
    void* controlWake_ = nullptr; // HANDLE, auto-reset
    void* renderWake_ = nullptr;  // HANDLE, auto-reset
    std::atomic<bool> closeAsked_{false};
    std::atomic<bool> renderQuit_{false};
    std::atomic<player::Phase> phase_{player::Phase::Unavailable};
    std::atomic<std::uint32_t> deviceRate_{0};
    std::atomic<bool> unreachable_{false}; // no enumerator could be made
    std::atomic<std::uint64_t> streamsTried_{0};

    std::array<Slot, 2> slots_;

    // Control thread.
    player::OutputPolicy policy_{*this};
    player::Time wakeAt_ = player::kNever;
    IMMDeviceEnumerator* enumerator_ = nullptr;
    DeviceEvents* events_ = nullptr;
    bool serverUp_ = false; // ServerUp and the default are to be told

    // Between the engine's notification threads and the control thread.
    std::mutex noticesLock_;
    std::deque<Notice> notices_;

    // Render thread: the slot whose stream renders the tone, -1 for none.
    int owner_ = -1;

    std::thread control_;
    std::thread render_;
};

} // namespace platform::wasapi
