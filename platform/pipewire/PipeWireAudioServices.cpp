/*
 * Creates one PipeWire player and presents it as two separate services, a level and a loop player.
 * Each holds a share of it, so the stream's owner lives until both are gone, whichever is dropped
 * first.
 */
#include "platform/pipewire/PipeWireAudioServices.h"

#include <memory>

#include "platform/pipewire/PipeWireSoundPlayer.h"
#include "platform/pipewire/PipeWireWaveOutLevel.h"

namespace platform {

namespace {

// The level lives inside the player's stream, so the two travel together;
// the player is destroyed after the level that points at it.
class PipeWireLevel final : public WaveOutLevel {
public:
    explicit PipeWireLevel(std::shared_ptr<PipeWireSoundPlayer> player)
        : player_(std::move(player)), level_(*player_) {}
    bool GetVolume(std::uint32_t& word) override { return level_.GetVolume(word); }
    bool SetVolume(std::uint32_t word) override { return level_.SetVolume(word); }

private:
    // Must stay declared before level_: members are built in this order, and level_ is constructed
    // from *player_.
    std::shared_ptr<PipeWireSoundPlayer> player_;
    PipeWireWaveOutLevel level_;
};

class SharedPlayer final : public SoundPlayer {
public:
    explicit SharedPlayer(std::shared_ptr<PipeWireSoundPlayer> player) : player_(std::move(player)) {}
    bool PlayLoop(const void* image, std::size_t size) override { return player_->PlayLoop(image, size); }
    void Stop() override { player_->Stop(); }

private:
    std::shared_ptr<PipeWireSoundPlayer> player_;
};

} // namespace

AudioServices CreatePipeWireAudioServices()
{
    auto player = std::make_shared<PipeWireSoundPlayer>();
    AudioServices services;
    // The level copies the pointer first; the move on the next line empties the local, so the two
    // cannot trade places as written.
    services.level = std::make_unique<PipeWireLevel>(player);
    services.player = std::make_unique<SharedPlayer>(std::move(player));
    return services;
}

} // namespace platform
