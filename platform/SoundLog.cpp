#include "platform/SoundLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::int64_t Now() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where stderr is a terminal (or anything else that can block without
// saying so in advance), how long a line may wait for room before it is
// dropped: short enough that a close waits no longer than a glance.
constexpr int kRoomWaitMs = 50;

bool Wanted()
{
    const char* value = std::getenv("TESSAMOR_SOUND_LOG");
    // An empty value counts as unset.
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace

SoundLog::SoundLog(const char* backend) : enabled_(Wanted()), backend_(backend), start_(Now())
{
    if (!enabled_)
        return;
    // A pipe opened anew has a file description of its own, so its
    // O_NONBLOCK leaves stderr as everyone else writes it (a dup would
    // share the flag, and other writers would see EAGAIN). A socket takes
    // the flag per call; anything else is asked for room first.
    struct stat status{};
    if (fstat(STDERR_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
        fd_ = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        output_ = Output::NonBlocking;
    }
    if (fd_ < 0) {
        fd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        output_ = fd_ >= 0 && fstat(fd_, &status) == 0 && S_ISSOCK(status.st_mode) ? Output::Socket
                                                                                   : Output::PollFirst;
    }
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
    if (fd_ >= 0)
        close(fd_);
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
            char text[64];
            const int size = std::snprintf(text, sizeof text, "tessamor sound: %llu events dropped\n",
                                           static_cast<unsigned long long>(dropped - reported));
            Line(text, std::size_t(size));
            reported = dropped;
        }
        if (stopping)
            return;
    }
}

void SoundLog::Print(const Record& r)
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
    // Under PIPE_BUF, so that a pipe takes the line whole or not at all.
    char text[64 + 2 * kTextSize + 160];
    std::size_t size = 0;
    const auto add = [&](int n) {
        if (n > 0)
            size = std::min(size + std::size_t(n), sizeof text - 2);
    };
    const auto left = [&] { return sizeof text - 1 - size; };
    add(std::snprintf(text, left(), "tessamor sound %9.3f s: ", double(r.at - start_) / 1e9));
    add(std::snprintf(text + size, left(), kNames[static_cast<int>(r.event)], static_cast<long long>(r.a),
                      static_cast<long long>(r.b)));
    if (r.event == Event::Connected)
        add(std::snprintf(text + size, left(), "%s", backend_));
    if (r.event == Event::StreamReady) {
        // The sink by the number its server's tools show (pactl's index,
        // pw-cli's and wpctl's id) and by name.
        if (r.b >= 0 && r.text[0] != '\0')
            add(std::snprintf(text + size, left(), "sink #%lld (%s)", static_cast<long long>(r.b), r.text.data()));
        else if (r.b >= 0)
            add(std::snprintf(text + size, left(), "sink #%lld", static_cast<long long>(r.b)));
        else if (r.text[0] != '\0')
            add(std::snprintf(text + size, left(), "sink %s", r.text.data()));
        else
            add(std::snprintf(text + size, left(), "the sink the session manager chose"));
    }
    text[size++] = '\n';
    Line(text, size);
}

void SoundLog::Line(const char* text, std::size_t size)
{
    if (unreported_ != 0) {
        char notice[96];
        const int length = std::snprintf(notice, sizeof notice,
                                          "tessamor sound: %llu lines dropped: stderr had no room for them\n",
                                          static_cast<unsigned long long>(unreported_));
        if (!Emit(notice, std::size_t(length))) {
            ++unreported_;
            linesDropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        unreported_ = 0;
    }
    if (!Emit(text, size)) {
        ++unreported_;
        linesDropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

bool SoundLog::Emit(const char* text, std::size_t size) const
{
    if (fd_ < 0)
        return false;
    if (output_ == Output::PollFirst) {
        pollfd room{fd_, POLLOUT, 0};
        if (poll(&room, 1, kRoomWaitMs) != 1 || (room.revents & POLLOUT) == 0)
            return false;
    }
    ssize_t written = 0;
    do {
        written = output_ == Output::Socket ? send(fd_, text, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : write(fd_, text, size);
    } while (written < 0 && errno == EINTR);
    // A part of a line (a terminal, a socket) is as good as dropped, but
    // what is out is out: the rest would not follow it whole either.
    return written == ssize_t(size);
}

} // namespace platform
