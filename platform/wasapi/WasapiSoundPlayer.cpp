#include "platform/wasapi/WasapiSoundPlayer.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::wasapi {

namespace {

// Silence before the first sound of a stream: wine's engine (8.0) loses
// the first 1 to 5 ms a new stream renders, so the fade-in comes after.
constexpr double kLeadIn = 0.010;
// The buffer asked for, in 100 ns units: three periods of the usual
// 10 ms engine, room for a render thread woken late on a busy machine.
// Wine grants 30 ms whatever is asked.
constexpr REFERENCE_TIME kBufferDuration = 300'000;
// The render thread looks at its streams at least this often, so that a
// stream whose events stop (an endpoint gone without a word) is found.
constexpr DWORD kRenderBackstopMs = 50;
// How long Drop waits for the render thread to let a stream go: it does
// so on its next wake, at once, unless the system has stopped it.
constexpr auto kRetireLimit = std::chrono::seconds(1);

player::Time Now() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Narrow(const wchar_t* text)
{
    if (text == nullptr || *text == L'\0')
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(std::size_t(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring Widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring out(std::size_t(size - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

template <class T>
void SafeRelease(T*& p) noexcept
{
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

std::string IdOf(IMMDevice* device)
{
    LPWSTR id = nullptr;
    if (device == nullptr || FAILED(device->GetId(&id)))
        return {};
    std::string name = Narrow(id);
    CoTaskMemFree(id);
    return name;
}

// The mix format's sample type, whether given by its tag or, in a
// WAVEFORMATEXTENSIBLE, by the sub-format GUID (whose first word is the
// tag in the base GUID every KSDATAFORMAT_SUBTYPE of a tag shares).
MixFormat Describe(const WAVEFORMATEX& wave)
{
    MixFormat format;
    format.rate = wave.nSamplesPerSec;
    format.channels = wave.nChannels;
    format.frameBytes = wave.nBlockAlign;
    DWORD tag = wave.wFormatTag;
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.cbSize >= 22) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wave);
        const GUID& sub = extensible.SubFormat;
        static const unsigned char baseTail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
        const bool base = sub.Data2 == 0x0000 && sub.Data3 == 0x0010 && std::memcmp(sub.Data4, baseTail, 8) == 0;
        tag = base ? sub.Data1 : 0;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && wave.wBitsPerSample == 32)
        format.sample = MixFormat::Sample::Float32;
    else if (tag == WAVE_FORMAT_PCM && wave.wBitsPerSample == 16)
        format.sample = MixFormat::Sample::Int16;
    else if (tag == WAVE_FORMAT_PCM && wave.wBitsPerSample == 24)
        format.sample = MixFormat::Sample::Int24;
    else if (tag == WAVE_FORMAT_PCM && wave.wBitsPerSample == 32)
        format.sample = MixFormat::Sample::Int32;
    if (format.channels == 0 || format.rate == 0 ||
        format.frameBytes < format.channels * SampleBytes(format.sample))
        format.sample = MixFormat::Sample::Unsupported;
    return format;
}

// The render thread's scheduling class: MMCSS where the system has it,
// asked of avrt.dll at run time (it is not there before Vista, and the
// program imports nothing but what every Windows has); else the highest
// priority a normal process may give itself.
class ProAudio {
public:
    ProAudio()
    {
        avrt_ = LoadLibraryW(L"avrt.dll");
        if (avrt_ != nullptr) {
            using Set = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
            auto set = reinterpret_cast<Set>(
                reinterpret_cast<void (*)()>(GetProcAddress(avrt_, "AvSetMmThreadCharacteristicsW")));
            revert_ = reinterpret_cast<void (*)()>(GetProcAddress(avrt_, "AvRevertMmThreadCharacteristics"));
            DWORD task = 0;
            if (set != nullptr && (task_ = set(L"Pro Audio", &task)) == nullptr)
                task_ = set(L"Audio", &task);
        }
        if (task_ == nullptr)
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    }
    ~ProAudio()
    {
        if (task_ != nullptr && revert_ != nullptr)
            reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(revert_)(task_);
        if (avrt_ != nullptr)
            FreeLibrary(avrt_);
    }
    ProAudio(const ProAudio&) = delete;
    ProAudio& operator=(const ProAudio&) = delete;

private:
    HMODULE avrt_ = nullptr;
    HANDLE task_ = nullptr;
    void (*revert_)() = nullptr;
};

} // namespace

// The endpoints' news, as the engine reports them on its own threads:
// only queued for the control thread.
class DeviceEvents final : public IMMNotificationClient {
public:
    explicit DeviceEvents(WasapiSoundPlayer& player) : player_(player) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *object = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        // The console role is the one GetDefaultAudioEndpoint is asked
        // for; the others change along with it or are not ours.
        if (flow == eRender && role == eConsole)
            player_.Notify({WasapiSoundPlayer::Notice::Default, Narrow(id)});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override
    {
        if (state != DEVICE_STATE_ACTIVE)
            player_.Notify({WasapiSoundPlayer::Notice::Gone, Narrow(id)});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override
    {
        player_.Notify({WasapiSoundPlayer::Notice::Gone, Narrow(id)});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    WasapiSoundPlayer& player_;
    std::atomic<ULONG> references_{1};
};

WasapiSoundPlayer::WasapiSoundPlayer()
{
    controlWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    renderWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    render_ = std::thread([this] { RenderThread(); });
    control_ = std::thread([this] { ControlThread(); });
}

WasapiSoundPlayer::~WasapiSoundPlayer()
{
    // The control thread fades whatever sounds and ends once the policy
    // has closed, which its close limit bounds.
    closeAsked_.store(true, std::memory_order_release);
    Wake();
    control_.join();
    renderQuit_.store(true, std::memory_order_release);
    SetEvent(renderWake_);
    render_.join();
    CloseHandle(controlWake_);
    CloseHandle(renderWake_);
}

bool WasapiSoundPlayer::PlayLoop(const void* image, std::size_t size)
{
    const loopsynth::WavError error = core_.Play(image, size);
    return error == loopsynth::WavError::None && !unreachable_.load(std::memory_order_acquire);
}

void WasapiSoundPlayer::Stop()
{
    core_.Stop();
}

void WasapiSoundPlayer::SetLevelWord(std::uint32_t word) noexcept
{
    core_.SetLevelWord(word);
}

void WasapiSoundPlayer::Wake() noexcept
{
    SetEvent(controlWake_);
}

void WasapiSoundPlayer::Notify(Notice notice)
{
    {
        std::lock_guard<std::mutex> hold(noticesLock_);
        notices_.push_back(std::move(notice));
    }
    Wake();
}

// --- the control thread ---------------------------------------------------

void WasapiSoundPlayer::ControlThread()
{
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    policy_.Begin(Now());
    TakeNews(Now());
    bool closing = false;
    while (policy_.CurrentPhase() != player::Phase::Closed) {
        phase_.store(policy_.CurrentPhase(), std::memory_order_release);
        DWORD timeout = INFINITE;
        if (wakeAt_ != player::kNever) {
            const player::Time left = wakeAt_ - Now();
            // Rounded up: waking a little early would only sleep again.
            timeout = left <= 0 ? 0 : DWORD((left + 999'999) / 1'000'000);
        }
        WaitForSingleObject(controlWake_, timeout);
        const player::Time now = Now();
        if (!closing && closeAsked_.load(std::memory_order_acquire)) {
            closing = true;
            policy_.Close(now);
        }
        TakeNews(now);
        if (wakeAt_ != player::kNever && now >= wakeAt_) {
            wakeAt_ = player::kNever;
            policy_.Tick(now);
            TakeNews(now);
        }
    }
    phase_.store(player::Phase::Closed, std::memory_order_release);
    // The policy disconnected on closing; nothing of the engine is left.
    if (com)
        CoUninitialize();
}

void WasapiSoundPlayer::TakeNews(player::Time now)
{
    for (bool more = true; more;) {
        more = false;
        std::deque<Notice> notices;
        {
            std::lock_guard<std::mutex> hold(noticesLock_);
            notices.swap(notices_);
        }
        for (const Notice& notice : notices) {
            more = true;
            if (notice.kind == Notice::Default)
                policy_.DefaultSink(now, notice.device, 0);
            else
                policy_.SinkGone(now, notice.device);
        }
        if (serverUp_) {
            // Told after Connect has returned, as if the server answered.
            serverUp_ = false;
            more = true;
            policy_.ServerUp(now);
            policy_.DefaultSink(now, DefaultDevice(), 0);
        }
        for (Slot& slot : slots_) {
            if (slot.state.load(std::memory_order_acquire) != Slot::Live)
                continue;
            const player::StreamId id = slot.id;
            if (slot.ready.exchange(false, std::memory_order_acq_rel)) {
                more = true;
                deviceRate_.store(slot.format.rate, std::memory_order_release);
                policy_.StreamReady(now, id, player::Output{slot.sink, slot.format.rate});
            }
            if (slot.id == id && slot.fadePlayed.exchange(false, std::memory_order_acq_rel)) {
                more = true;
                policy_.FadePlayed(now, id);
            }
            if (slot.id == id && slot.lost.exchange(false, std::memory_order_acq_rel)) {
                more = true;
                policy_.StreamLost(now, id);
            }
        }
    }
}

bool WasapiSoundPlayer::Connect()
{
    if (enumerator_ != nullptr)
        return true;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator_)))) {
        enumerator_ = nullptr;
        unreachable_.store(true, std::memory_order_release);
        return false;
    }
    unreachable_.store(false, std::memory_order_release);
    events_ = new DeviceEvents(*this);
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(events_)))
        SafeRelease(events_);
    serverUp_ = true;
    Wake();
    return true;
}

void WasapiSoundPlayer::Disconnect()
{
    for (Slot& slot : slots_) {
        if (slot.state.load(std::memory_order_acquire) != Slot::Free)
            Drop(slot.id);
    }
    if (events_ != nullptr && enumerator_ != nullptr)
        enumerator_->UnregisterEndpointNotificationCallback(events_);
    SafeRelease(events_);
    SafeRelease(enumerator_);
    serverUp_ = false;
    std::lock_guard<std::mutex> hold(noticesLock_);
    notices_.clear();
}

std::string WasapiSoundPlayer::DefaultDevice()
{
    IMMDevice* device = nullptr;
    if (enumerator_ == nullptr || FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device)))
        return {};
    std::string id = IdOf(device);
    device->Release();
    return id;
}

void WasapiSoundPlayer::AskDefault()
{
    // Answered at once, after the policy's call has returned.
    Notify({Notice::Default, DefaultDevice()});
}

void WasapiSoundPlayer::WakeAt(player::Time when)
{
    wakeAt_ = when;
}

WasapiSoundPlayer::Slot* WasapiSoundPlayer::Find(player::StreamId id) noexcept
{
    for (Slot& slot : slots_) {
        if (id != 0 && slot.id == id && slot.state.load(std::memory_order_acquire) != Slot::Free)
            return &slot;
    }
    return nullptr;
}

bool WasapiSoundPlayer::Open(player::StreamId id, const player::Output& output, player::Entry entry)
{
    streamsTried_.fetch_add(1, std::memory_order_relaxed);
    Slot* free = nullptr;
    for (Slot& slot : slots_) {
        if (slot.state.load(std::memory_order_acquire) == Slot::Free) {
            free = &slot;
            break;
        }
    }
    if (free == nullptr || enumerator_ == nullptr)
        return false;
    Slot& slot = *free;

    IMMDevice* device = nullptr;
    HRESULT hr = output.sink.empty() ? enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device)
                                     : enumerator_->GetDevice(Widen(output.sink).c_str(), &device);
    if (FAILED(hr))
        return false;
    slot.sink = IdOf(device);
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&slot.client));
    device->Release();
    if (FAILED(hr)) {
        slot.client = nullptr;
        return false;
    }
    WAVEFORMATEX* mix = nullptr;
    hr = slot.client->GetMixFormat(&mix);
    if (SUCCEEDED(hr)) {
        slot.format = Describe(*mix);
        // The engine's own format, so that nothing converts or resamples
        // between the renderer and the mix.
        hr = slot.format.sample == MixFormat::Sample::Unsupported
                 ? AUDCLNT_E_UNSUPPORTED_FORMAT
                 : slot.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                           kBufferDuration, 0, mix, nullptr);
        CoTaskMemFree(mix);
    }
    UINT32 frames = 0;
    if (SUCCEEDED(hr) && (slot.event = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr)
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = slot.client->SetEventHandle(slot.event);
    if (SUCCEEDED(hr))
        hr = slot.client->GetBufferSize(&frames);
    if (SUCCEEDED(hr))
        hr = slot.client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&slot.render));
    if (FAILED(hr) || frames == 0) {
        Release(slot);
        return false;
    }
    slot.id = id;
    slot.entry = entry;
    slot.bufferFrames = frames;
    slot.scratch.assign(std::size_t(frames) * 2, 0.0f);
    slot.fadeOut.store(false, std::memory_order_relaxed);
    slot.retire.store(false, std::memory_order_relaxed);
    slot.ready.store(false, std::memory_order_relaxed);
    slot.fadePlayed.store(false, std::memory_order_relaxed);
    slot.lost.store(false, std::memory_order_relaxed);
    slot.started = slot.dead = slot.fading = slot.fadeDone = slot.faded = false;
    slot.fadeLeft = 0;
    slot.written = slot.playedBy = 0;
    // Everything above is the render thread's to read from here on.
    slot.state.store(Slot::Live, std::memory_order_release);
    SetEvent(renderWake_);
    return true;
}

void WasapiSoundPlayer::FadeOut(player::StreamId id)
{
    if (Slot* slot = Find(id)) {
        slot->fadeOut.store(true, std::memory_order_release);
        SetEvent(renderWake_);
    }
}

void WasapiSoundPlayer::Drop(player::StreamId id)
{
    Slot* slot = Find(id);
    if (slot == nullptr)
        return;
    if (slot->state.load(std::memory_order_acquire) == Slot::Live) {
        slot->retire.store(true, std::memory_order_release);
        SetEvent(renderWake_);
        const auto limit = std::chrono::steady_clock::now() + kRetireLimit;
        while (slot->state.load(std::memory_order_acquire) != Slot::Retired) {
            if (std::chrono::steady_clock::now() > limit) {
                // The render thread is stuck in the engine: its objects
                // cannot be released under it. The slot is given up.
                std::fprintf(stderr, "tessamor: the audio engine did not let a stream go\n");
                slot->id = 0;
                return;
            }
            Sleep(1);
        }
    }
    Release(*slot);
}

void WasapiSoundPlayer::Release(Slot& slot)
{
    SafeRelease(slot.render);
    SafeRelease(slot.client);
    if (slot.event != nullptr) {
        CloseHandle(slot.event);
        slot.event = nullptr;
    }
    slot.id = 0;
    slot.state.store(Slot::Free, std::memory_order_release);
}

// --- the render thread ----------------------------------------------------

void WasapiSoundPlayer::RenderThread()
{
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        const ProAudio scheduling;
        while (!renderQuit_.load(std::memory_order_acquire)) {
            HANDLE handles[1 + 2];
            DWORD count = 0;
            handles[count++] = renderWake_;
            for (Slot& slot : slots_) {
                if (slot.state.load(std::memory_order_acquire) == Slot::Live && !slot.dead)
                    handles[count++] = slot.event;
            }
            WaitForMultipleObjects(count, handles, FALSE, kRenderBackstopMs);
            // Every live stream is looked at on any wake: one that has no
            // room yet is left as it is, at the cost of one padding call.
            for (unsigned i = 0; i < slots_.size(); ++i) {
                Slot& slot = slots_[i];
                if (slot.state.load(std::memory_order_acquire) != Slot::Live)
                    continue;
                if (slot.retire.load(std::memory_order_acquire)) {
                    if (slot.started && !slot.dead)
                        slot.client->Stop();
                    if (owner_ == int(i))
                        owner_ = -1;
                    slot.state.store(Slot::Retired, std::memory_order_release);
                    continue;
                }
                Fill(slot);
            }
        }
    }
    if (com)
        CoUninitialize();
}

void WasapiSoundPlayer::Lose(Slot& slot) noexcept
{
    slot.dead = true;
    if (owner_ == int(&slot - slots_.data()))
        owner_ = -1;
    slot.lost.store(true, std::memory_order_release);
    Wake();
}

void WasapiSoundPlayer::Fill(Slot& slot) noexcept
{
    if (slot.dead)
        return;
    const int index = int(&slot - slots_.data());
    loopsynth::LoopRenderer& renderer = core_.Renderer();

    UINT32 padding = 0;
    if (FAILED(slot.client->GetCurrentPadding(&padding))) {
        // AUDCLNT_E_DEVICE_INVALIDATED above all: the endpoint went, or
        // its format changed. Nothing is left to fade.
        Lose(slot);
        return;
    }
    // Played: handed over to the engine and no longer queued.
    const std::uint64_t played = slot.written - padding;
    if (slot.fadeDone && played >= slot.playedBy) {
        slot.fadeDone = false;
        slot.fadePlayed.store(true, std::memory_order_release);
        Wake();
    }
    if (slot.fadeOut.exchange(false, std::memory_order_acq_rel)) {
        slot.faded = true;
        if (owner_ == index) {
            renderer.FadeOutOutput();
            slot.fading = true;
            slot.fadeLeft = std::uint32_t(loopsynth::RenderTimes::kFadeOut * renderer.DeviceRate()) + 1;
        } else if (!slot.fading && !slot.fadeDone) {
            // It never sounded, or its fade has been heard already.
            slot.fadePlayed.store(true, std::memory_order_release);
            Wake();
        }
    }
    // A stream takes the renderer once no other renders into it: at the
    // start, after the fade of the stream it follows, after a loss; never
    // once its own fade was asked for, nor while the player closes.
    if (owner_ < 0 && !slot.faded && !closeAsked_.load(std::memory_order_acquire)) {
        owner_ = index;
        renderer.SetDeviceRate(slot.format.rate);
        renderer.Restart(slot.started ? 0.0 : kLeadIn);
    }

    const UINT32 room = slot.bufferFrames - padding;
    if (room != 0) {
        BYTE* data = nullptr;
        if (FAILED(slot.render->GetBuffer(room, &data))) {
            Lose(slot);
            return;
        }
        DWORD flags = 0;
        if (owner_ == index) {
            renderer.Render(slot.scratch.data(), room);
            WriteFrames(slot.scratch.data(), room, slot.format, data);
            if (slot.fading) {
                if (slot.fadeLeft > room) {
                    slot.fadeLeft -= room;
                } else {
                    // Rendered to silence: the next stream may start now.
                    // It counts as heard once the engine has played this
                    // buffer and a whole buffer of silence after it, so
                    // that whatever the engine keeps beyond its padding
                    // (wine's PulseAudio stream, say) holds none of it
                    // when the stream stops.
                    slot.fading = false;
                    slot.fadeDone = true;
                    slot.playedBy = slot.written + room + slot.bufferFrames;
                    owner_ = -1;
                }
            }
        } else {
            flags = AUDCLNT_BUFFERFLAGS_SILENT;
        }
        if (FAILED(slot.render->ReleaseBuffer(room, flags))) {
            Lose(slot);
            return;
        }
        slot.written += room;
    }
    if (!slot.started) {
        if (FAILED(slot.client->Start())) {
            Lose(slot);
            return;
        }
        slot.started = true;
        slot.ready.store(true, std::memory_order_release);
        Wake();
    }
}

} // namespace platform::wasapi
