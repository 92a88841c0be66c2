#pragma once
#include <chrono>
#include <cstdint>

// What the Linux players share about the streams they feed.
namespace platform {

// One frame as the renderer writes it: interleaved stereo float.
inline constexpr std::uint32_t kFrameBytes = 2 * sizeof(float);
// PipeWire's usual graph period, which a stream asks for and no less: a
// smaller request shortens every other application's period too.
inline constexpr std::uint32_t kGraphPeriodFrames = 1024;
// How long a player without its sound server waits before trying again.
inline constexpr std::chrono::milliseconds kRetryDelay{500};

} // namespace platform
