#pragma once
#include "platform/Form.h"
#include "platform/SoundPlayer.h"
#include "platform/WaveOutLevel.h"

#include <memory>
#include <string_view>

namespace platform {

// Each backend library defines these; CMake links the one for the target.
std::unique_ptr<Application> CreateApplication(int& argc, char** argv);

struct AudioServices {
    std::unique_ptr<SoundPlayer> player;
    std::unique_ptr<WaveOutLevel> level;
};
AudioServices CreateAudioServices();

// What --help says of the program on this platform.
struct Usage {
    std::string_view program;      // "tessamor"
    std::string_view arguments;    // after the name in the synopsis; empty: none
    std::string_view otherOptions; // a paragraph on the toolkit's options; empty: none
    std::string_view environment;  // one "  NAME  meaning" line each; empty: none
    std::string_view manual;       // where the manual is
};
Usage ProgramUsage();

// Gives --help's or --version's text to whoever asked, with no window and
// no sound: the program ends after it, with the status returned.
int ShowInformation(std::string_view text);

} // namespace platform
