#include "platform/winmm/WinmmAudio.h"

#include "platform/Platform.h"

#include <windows.h>
#include <mmsystem.h>

namespace platform::winmm {

namespace {

// The level calls take a device handle, but the wave mapper is a device id;
// the id widened to a handle is what the API expects for it.
HWAVEOUT WaveMapper()
{
    return reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(WAVE_MAPPER));
}

} // namespace

bool PlaySoundPlayer::PlayLoop(const void* image, std::size_t /*size*/)
{
    // SND_MEMORY takes the length from the RIFF header inside the image.
    return PlaySoundA(reinterpret_cast<LPCSTR>(image), nullptr,
                      SND_MEMORY | SND_LOOP | SND_ASYNC) != FALSE;
}

void PlaySoundPlayer::Stop()
{
    // The player's stop contract: after Stop() returns, nothing reads the
    // image any more. The tone code relies on it to clear and rewrite the
    // very buffer PlayLoop() was given (a new pitch is a new image in the
    // same stream) straight after stopping.
    //
    // It holds because this call is synchronous: without SND_ASYNC,
    // PlaySound stops the sound playing from the earlier asynchronous call
    // and returns only once winmm has let go of that sound, memory image
    // included, as SND_MEMORY with SND_ASYNC requires the image to stay
    // valid only for as long as it plays. Passing SND_ASYNC here, or
    // stopping any other way that returns first (a waveOutReset on another
    // thread, say), would let winmm go on reading while the image is
    // rewritten or freed: a click or a burst of noise at a pitch change,
    // or a read of freed memory when the window closes.
    PlaySoundA(nullptr, nullptr, 0);
}

bool WaveMapperLevel::GetVolume(std::uint32_t& word)
{
    DWORD value = 0;
    if (waveOutGetVolume(WaveMapper(), &value) != MMSYSERR_NOERROR)
        return false;
    word = value;
    return true;
}

bool WaveMapperLevel::SetVolume(std::uint32_t word)
{
    return waveOutSetVolume(WaveMapper(), word) == MMSYSERR_NOERROR;
}

} // namespace platform::winmm

namespace platform::winmm {

AudioServices CreateServices()
{
    AudioServices services;
    services.player = std::make_unique<PlaySoundPlayer>();
    services.level = std::make_unique<WaveMapperLevel>();
    return services;
}

} // namespace platform::winmm
