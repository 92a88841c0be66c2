#pragma once
#include <string>

namespace platform {

// Whether a PipeWire daemon listens at `remote` (empty: PIPEWIRE_REMOTE,
// else pipewire-0; a name starting with '/' is a socket's path, any other
// is looked for in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR, USERPROFILE and
// /run/pipewire, the folders libpipewire looks in). It connects to the
// socket and nothing more, as libpipewire's own connect does before its
// first message, so the program can choose its sound library without
// loading libpipewire.
bool PipeWireDaemonListens(const std::string& remote = {});

} // namespace platform
