// Plays the start-up tone (46 Hz at 0.1 of full scale) through the audio
// engine player for the seconds given, then lets the player go while the
// tone still plays: no Stop() first, unlike the window, so the close's own
// fade and its wait for the engine to play it are what is heard last.
// Prints how long letting go took.
//   wasapi_tone SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/wasapi/WasapiSoundPlayer.h"
#include "tests/synth/wav_builder.h"

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    auto player = std::make_unique<platform::wasapi::WasapiSoundPlayer>();
    // 0.1 of full scale on each channel, as the window starts with.
    player->SetLevelWord(0x199A199Au);
    const auto image = loopsynth::test::SineImage(460);
    if (!player->PlayLoop(image.data(), image.size()))
        return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto before = std::chrono::steady_clock::now();
    player.reset();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before);
    std::printf("[ measured ] the player closed in %.0f ms\n", took.count());
    return 0;
}
