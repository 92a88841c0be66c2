#pragma once
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A child process of a test or benchmark that never outlives its owner:
// whatever ends the owner's scope (a failed assertion, an exception) ends
// the child too, so no daemon, tool or program under test is left running
// on the machine after a test.
namespace testsupport {

class Process {
public:
    // Where one of the child's output streams goes.
    enum class Stream {
        Inherit, // ours
        Discard, // /dev/null
        Capture, // read by Wait() into Captured(); both streams may share it
        File,    // appended to a file (made if missing)
        Stdout,  // stderr only: wherever stdout goes
    };

    struct Options {
        // The child's whole environment; ours when unset.
        std::optional<std::vector<std::string>> environment;
        Stream out = Stream::Inherit;
        std::string outFile; // with Stream::File
        Stream err = Stream::Inherit;
        std::string errFile; // with Stream::File
        std::string directory; // the child's working directory; ours when empty
    };

    // Starts argv[0] (looked up on PATH when it has no slash) with the rest
    // as its arguments. Standard input is /dev/null: no child waits on a
    // terminal that a test run does not have. Throws std::runtime_error
    // when it cannot be started.
    Process(std::vector<std::string> argv, Options options);
    explicit Process(std::vector<std::string> argv);
    // Stop(): the child ends with its owner.
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    // Whether the child has not been seen to exit yet (looks without
    // waiting).
    bool Running();
    // Waits up to `timeout` for the exit, reading captured output
    // meanwhile: the exit status, or 128 + the signal that ended it;
    // nullopt if it still runs. Once the child is reaped, its status again.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Whether a signal ended the child (once reaped).
    bool Signalled() const { return signalled_; }
    // Sends `signal` while the child has not been reaped.
    void Signal(int signal);
    // Sends `signal`, waits `grace` for the exit, then kills the child
    // (SIGKILL) and waits for it; its status. Nothing once reaped.
    int Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(2));
    // What the streams marked Capture wrote, as far as Wait() has read.
    const std::string& Captured() const { return captured_; }

private:
    bool Reap(int options);
    void ReadCaptured(int timeoutMs);
    void CloseCapture();
    void Release() noexcept;

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool signalled_ = false;
    int status_ = 0;
    int capture_ = -1; // read end of the capture pipe
    std::string captured_;
};

// Our environment with `set` ("NAME=value") in place of the entries of
// the same names and without the variables named in `unset`: the whole
// environment of a child that sees most of ours.
std::vector<std::string> Environment(const std::vector<std::string>& set,
                                     const std::vector<std::string>& unset = {});

} // namespace testsupport
