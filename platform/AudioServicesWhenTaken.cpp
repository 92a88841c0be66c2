#include "platform/Platform.h"

namespace platform {

// Made on the thread that takes them, when it takes them: the Windows
// sound players set up their system objects on the thread that will use
// them, and nothing there waits long enough to be worth a thread.
std::future<AudioServices> StartAudioServices()
{
    return std::async(std::launch::deferred, CreateAudioServices);
}

} // namespace platform
