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
    // Synchronous: once this returns the system no longer reads the image.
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

namespace platform {

AudioServices CreateAudioServices()
{
    AudioServices services;
    services.player = std::make_unique<winmm::PlaySoundPlayer>();
    services.level = std::make_unique<winmm::WaveMapperLevel>();
    return services;
}

} // namespace platform
