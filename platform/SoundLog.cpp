#include "platform/SoundLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

std::int64_t Now() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Wanted()
{
    const char* value = std::getenv("TESSAMOR_SOUND_LOG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace

SoundLog::SoundLog(const char* backend) : enabled_(Wanted()), backend_(backend), start_(Now())
{
    if (enabled_)
        thread_ = std::thread([this] { Run(); });
}

SoundLog::~SoundLog()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SoundLog::Note(Event event, std::int64_t a, std::int64_t b, std::string_view text) noexcept
{
    if (!enabled_)
        return;
    const std::uint64_t n = written_.load(std::memory_order_relaxed);
    if (n - read_.load(std::memory_order_acquire) >= ring_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Record& record = ring_[n % ring_.size()];
    record.event = event;
    record.a = a;
    record.b = b;
    record.at = Now();
    const std::size_t length = std::min(text.size(), kTextSize - 1);
    // An empty view may point nowhere, which memcpy must not be given.
    std::copy_n(text.data(), length, record.text.data());
    record.text[length] = '\0';
    written_.store(n + 1, std::memory_order_release);
}

void SoundLog::Run()
{
    std::uint64_t reported = 0;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            stopping = wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
        }
        const std::uint64_t end = written_.load(std::memory_order_acquire);
        for (std::uint64_t n = read_.load(std::memory_order_relaxed); n != end; ++n) {
            Print(ring_[n % ring_.size()]);
            read_.store(n + 1, std::memory_order_release);
        }
        const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        if (dropped != reported) {
            std::fprintf(stderr, "tessamor sound: %llu events dropped\n",
                         static_cast<unsigned long long>(dropped - reported));
            reported = dropped;
        }
        if (stopping)
            return;
    }
}

void SoundLog::Print(const Record& r) const
{
    static const char* const kNames[] = {"connected to the sound server through ",
                                         "stream ready: %lld Hz on ",
                                         "buffer granted: target %lld bytes, requests of %lld bytes",
                                         "failed: error %lld",
                                         "rewrite: from frame %lld, %lld frames",
                                         "rewrite not taken (server write index %lld, ours %lld): appending from now on",
                                         "underflow (%lld so far)",
                                         "hand-over: %lld Hz to %lld Hz",
                                         "closed: %lld (1: fade drained, 0: cut at the limit)",
                                         "started: the first tone is queued at %lld Hz, the stream plays",
                                         "stream lost: error %lld; reopening on the default sink",
                                         "the old stream of a hand-over goes: %lld (1: drained, 0: let go before)",
                                         "the pulse server is PipeWire's: %lld (1: yes, 0: it is PulseAudio)"};
    std::fprintf(stderr, "tessamor sound %9.3f s: ", double(r.at - start_) / 1e9);
    std::fprintf(stderr, kNames[static_cast<int>(r.event)], static_cast<long long>(r.a),
                 static_cast<long long>(r.b));
    if (r.event == Event::Connected)
        std::fputs(backend_, stderr);
    if (r.event == Event::StreamReady) {
        // The sink by the number its server's tools show (pactl's index,
        // pw-cli's and wpctl's id) and by name.
        if (r.b >= 0 && r.text[0] != '\0')
            std::fprintf(stderr, "sink #%lld (%s)", static_cast<long long>(r.b), r.text.data());
        else if (r.b >= 0)
            std::fprintf(stderr, "sink #%lld", static_cast<long long>(r.b));
        else if (r.text[0] != '\0')
            std::fprintf(stderr, "sink %s", r.text.data());
        else
            std::fputs("the sink the session manager chose", stderr);
    }
    std::fputc('\n', stderr);
}

} // namespace platform
