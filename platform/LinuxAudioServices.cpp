#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/AudioBackendChoice.h"
#include "platform/AudioModule.h"
#include "platform/pipewire/PipeWireProbe.h"

namespace platform {

namespace {

// The folder of the running program, from the kernel's link to it.
std::string ProgramFolder()
{
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || std::size_t(length) >= path.size())
        return ".";
    path.resize(std::size_t(length));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The module is never unloaded: its code runs until the services it made
// are gone, at the very end, and its sound library keeps threads and
// handlers of its own.
bool LoadModule(const char* name, AudioServices& services)
{
    const std::string path = ProgramFolder() + "/" + kAudioModuleFolder + "/" + name;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "tessamor: cannot load the sound module: %s\n", dlerror());
        return false;
    }
    auto entry = reinterpret_cast<AudioModuleEntry>(dlsym(module, kAudioModuleEntry));
    if (entry == nullptr) {
        std::fprintf(stderr, "tessamor: %s has no %s\n", path.c_str(), kAudioModuleEntry);
        return false;
    }
    entry(services);
    return services.player != nullptr && services.level != nullptr;
}

// What the window works with when no sound module loads: nothing plays,
// and the level cannot be read, as with no sound server at all.
class Silent final : public SoundPlayer {
public:
    bool PlayLoop(const void*, std::size_t) override { return false; }
    void Stop() override {}
    bool ReadsImageWhilePlaying() const noexcept override { return false; }
};

class NoLevel final : public WaveOutLevel {
public:
    bool GetVolume(std::uint32_t&) override { return false; }
    bool SetVolume(std::uint32_t) override { return false; }
};

} // namespace

AudioServices CreateAudioServices()
{
    // Asked of the socket alone, so that choosing PulseAudio never maps
    // libpipewire.
    const AudioBackend backend = ChooseAudioBackend(std::getenv("TESSAMOR_AUDIO"), std::getenv("PULSE_SERVER"),
                                                    [] { return PipeWireDaemonListens(); });
    AudioServices services;
    if (backend == AudioBackend::PipeWire && LoadModule("pipewire.so", services))
        return services;
    // A PipeWire daemon serves the PulseAudio protocol too, as a rule.
    if (LoadModule("pulse.so", services))
        return services;
    services.player = std::make_unique<Silent>();
    services.level = std::make_unique<NoLevel>();
    return services;
}

} // namespace platform
