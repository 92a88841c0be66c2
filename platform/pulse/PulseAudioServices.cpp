#include "platform/pulse/PulseAudioServices.h"
#include "platform/pulse/PulseSoundPlayer.h"
#include "platform/pulse/PulseWaveOutLevel.h"

namespace platform {

namespace {

// The level lives inside the player's stream, so the two travel together;
// the player is destroyed after the level that points at it.
class PulseLevel final : public WaveOutLevel {
public:
    explicit PulseLevel(std::shared_ptr<PulseSoundPlayer> player)
        : player_(std::move(player)), level_(*player_) {}
    bool GetVolume(std::uint32_t& word) override { return level_.GetVolume(word); }
    bool SetVolume(std::uint32_t word) override { return level_.SetVolume(word); }

private:
    std::shared_ptr<PulseSoundPlayer> player_;
    PulseWaveOutLevel level_;
};

class SharedPlayer final : public SoundPlayer {
public:
    explicit SharedPlayer(std::shared_ptr<PulseSoundPlayer> player) : player_(std::move(player)) {}
    bool PlayLoop(const void* image, std::size_t size) override { return player_->PlayLoop(image, size); }
    void Stop() override { player_->Stop(); }

private:
    std::shared_ptr<PulseSoundPlayer> player_;
};

} // namespace

AudioServices CreatePulseAudioServices()
{
    auto player = std::make_shared<PulseSoundPlayer>();
    AudioServices services;
    services.level = std::make_unique<PulseLevel>(player);
    services.player = std::make_unique<SharedPlayer>(std::move(player));
    return services;
}

} // namespace platform
