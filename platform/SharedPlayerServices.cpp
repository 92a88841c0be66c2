/*
 * Splits one shared player object into the two separately owned services the program expects. Each
 * wrapper forwards its calls and holds its own shared_ptr, so either can be destroyed first and
 * the other still has a live object behind it.
 */
#include "platform/SharedPlayerServices.h"

#include <utility>

namespace platform {

namespace {

class SharedLevel final : public WaveOutLevel {
public:
    explicit SharedLevel(std::shared_ptr<LevelWordSink> player) : player_(std::move(player)), level_(*player_) {}
    bool GetVolume(std::uint32_t& word) override { return level_.GetVolume(word); }
    bool SetVolume(std::uint32_t word) override { return level_.SetVolume(word); }

private:
    // Must stay declared before level_: members are initialised in this order, so the pointer is
    // in place when level_ binds to *player_, and it is released only after level_ is gone.
    std::shared_ptr<LevelWordSink> player_;
    PlayerLevel level_;
};

class SharedPlayer final : public SoundPlayer {
public:
    explicit SharedPlayer(std::shared_ptr<SoundPlayer> player) : player_(std::move(player)) {}
    bool PlayLoop(const void* image, std::size_t size) override { return player_->PlayLoop(image, size); }
    void Stop() override { player_->Stop(); }
    bool ReadsImageWhilePlaying() const noexcept override { return player_->ReadsImageWhilePlaying(); }

private:
    std::shared_ptr<SoundPlayer> player_;
};

} // namespace

AudioServices ShareAudioServices(std::shared_ptr<SoundPlayer> player, std::shared_ptr<LevelWordSink> level)
{
    AudioServices services;
    services.level = std::make_unique<SharedLevel>(std::move(level));
    services.player = std::make_unique<SharedPlayer>(std::move(player));
    return services;
}

} // namespace platform
