/*
 * Works out one socket path from the name and the environment, then tests it with a plain connect
 * that is closed at once.
 */
#include "platform/pipewire/PipeWireProbe.h"

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

bool Listens(const std::string& path)
{
    sockaddr_un address{};
    // The terminating null must fit too: with Linux's 108-byte sun_path, the longest path accepted
    // is 107 bytes.
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left by a daemon that has gone refuses the connection.
    const bool listens = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return listens;
}

} // namespace

bool PipeWireDaemonListens(const std::string& remote)
{
    std::string name = remote;
    if (name.empty()) {
        const char* fromEnvironment = std::getenv("PIPEWIRE_REMOTE");
        name = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "pipewire-0";
    }
    if (name.front() == '/')
        return Listens(name);
    // The first variable that is set and not empty decides; if nothing listens there, later
    // folders are not tried. With XDG_RUNTIME_DIR=/run/user/1000 alone and the default name, the
    // path is /run/user/1000/pipewire-0.
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const char* folder = std::getenv(variable);
        if (folder != nullptr && *folder != '\0')
            return Listens(std::string(folder) + "/" + name);
    }
    // Where a system-wide daemon listens (libpipewire 1.0 looks there too).
    return Listens("/run/pipewire/" + name);
}

} // namespace platform
