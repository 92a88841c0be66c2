#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {

// An opt-in diagnostic log of the sound path, so that a report of a glitch
// can carry facts: connection and stream state, the buffer the server
// granted, rewrites, underflows, hand-overs. Off unless TESSAMOR_SOUND_LOG
// is set (to anything but "0"); then one line per event on stderr.
//
// The audio thread never writes the log itself: Note() puts a fixed-size
// record in a ring (no allocation, no lock, no system call) and a thread
// of the log's own prints what it finds there, a few times a second. A
// full ring drops records and says how many.
//
// Nor does the log ever hold the program up: its lines go out through a
// descriptor of its own that never blocks (stderr a pipe nobody reads
// must not keep a closing program from exiting). A line that finds no
// room is dropped and counted; the next line that goes out says how many
// went before it.
class SoundLog {
public:
    enum class Event : std::uint8_t {
        Connected,
        StreamReady,    // a: device rate, b: the sink's index or node id (-1: unknown); text: its name
        BufferGranted,  // a: target length (bytes), b: request size (bytes)
        Failed,         // a: the sound library's error code
        Rewrite,        // a: first rewritten frame, b: frames rewritten
        RewriteRefused, // a: server's write index, b: ours (bytes): rewrites off
        Underflow,      // a: underflows so far
        HandOver,       // a: old rate, b: new rate
        Closed,         // a: 1 if the fade was drained, 0 if cut at the limit
        Started,        // a: device rate; the stream's first tone is queued and it plays
        StreamLost,     // a: the sound library's error code; the server ended the stream (its sink went)
        RetiredGone,    // a: 1 if the old stream of a hand-over drained, 0 if let go before
        PulseServer,    // a: 1 if the pulse server is PipeWire's, 0 if PulseAudio
    };

    // `backend`, a string literal, names the sound library the log's
    // player goes through, as the connection's entry says.
    explicit SoundLog(const char* backend);
    ~SoundLog();
    SoundLog(const SoundLog&) = delete;
    SoundLog& operator=(const SoundLog&) = delete;

    bool Enabled() const noexcept { return enabled_; }
    // Any one thread at a time (the audio thread): wait-free. `text` is
    // copied, cut at kTextSize - 1 bytes.
    void Note(Event event, std::int64_t a = 0, std::int64_t b = 0, std::string_view text = {}) noexcept;

    // Lines the log's thread could not write (stderr had no room), since
    // construction.
    std::uint64_t LinesDropped() const noexcept { return linesDropped_.load(std::memory_order_relaxed); }

    // A sink's name fits: PipeWire's and PulseAudio's are far shorter.
    static constexpr std::size_t kTextSize = 96;

private:
    struct Record {
        Event event = Event::Connected;
        std::int64_t a = 0, b = 0;
        std::int64_t at = 0; // monotonic nanoseconds
        std::array<char, kTextSize> text{};
    };
    void Run();
    void Print(const Record& record);
    // One whole line out, or dropped and counted; the count goes out first
    // once there is room.
    void Line(const char* text, std::size_t size);
    bool Emit(const char* text, std::size_t size) const;

    const bool enabled_;
    const char* const backend_;
    std::array<Record, 256> ring_{};
    std::atomic<std::uint64_t> written_{0}; // by Note()
    std::atomic<std::uint64_t> read_{0};    // by the log's thread
    std::atomic<std::uint64_t> dropped_{0};
    std::int64_t start_ = 0;
    // The log's thread's: where the lines go, and how a write is kept from
    // blocking there.
    enum class Output : std::uint8_t { NonBlocking, Socket, PollFirst };
    int fd_ = -1;
    Output output_ = Output::PollFirst;
    std::uint64_t unreported_ = 0; // dropped lines not yet said
    std::atomic<std::uint64_t> linesDropped_{0};
    std::mutex mutex_; // the log's thread only waits on it
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace platform
