/*
 * Starts a child with posix_spawnp, feeds its output back through one pipe, and turns its exit
 * into a single number. The constructor builds the redirections and keeps the pipe's read end.
 * Wait() then alternates between asking waitpid for the exit and reading the pipe, so a child with
 * much to say is not blocked on a full one. Reap() records the exit once in reaped_ and status_,
 * which Running(), Signal() and Stop() consult before they touch the pid. Destruction and move
 * assignment go through Release(), which stops a live child before closing the pipe.
 */
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into `strings`, which must outlive it and stay unchanged until the spawn
// returns. The closing null is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// With no '=' find gives npos and the whole entry comes back, so a bare name compares equal to the
// name in "NAME=value".
std::string Name(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// posix_spawn's file actions, destroyed whatever happens.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

    // Actions run in the child in the order they are added. Stdout therefore needs fd 1 routed
    // before fd 2, or stderr would follow the old stdout.
    void Route(int fd, Process::Stream stream, const std::string& file, int capture)
    {
        switch (stream) {
        case Process::Stream::Inherit:
            break;
        case Process::Stream::Discard:
            posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
            break;
        case Process::Stream::Capture:
            posix_spawn_file_actions_adddup2(&actions_, capture, fd);
            break;
        case Process::Stream::File:
            // O_APPEND lets both streams name the same file without overwriting each other.
            posix_spawn_file_actions_addopen(&actions_, fd, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            break;
        case Process::Stream::Stdout:
            if (fd == 1)
                throw std::invalid_argument("stdout cannot go to itself");
            posix_spawn_file_actions_adddup2(&actions_, 1, fd);
            break;
        }
    }

private:
    posix_spawn_file_actions_t actions_;
};

// Every signal at its default and none blocked in the child, whatever the
// test runner left ignored or blocked: a test that signals a program
// judges the program, not how it was started.
class DefaultSignals {
public:
    DefaultSignals()
    {
        posix_spawnattr_init(&attributes_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        // Without these flags posix_spawn ignores both signal sets.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~DefaultSignals() { posix_spawnattr_destroy(&attributes_); }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace

Process::Process(std::vector<std::string> argv, Options options)
{
    if (argv.empty())
        throw std::invalid_argument("no program to run");
    const bool capture = options.out == Stream::Capture || options.err == Stream::Capture;
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec: no other child started meanwhile holds the pipe open.
    // The child's own copies are made by dup2, which clears the flag.
    if (capture && pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot run " + argv[0] + ": pipe: " + std::strerror(errno));

    int spawned = 0;
    {
        FileActions actions;
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
        actions.Route(1, options.out, options.outFile, pipeEnds[1]);
        actions.Route(2, options.err, options.errFile, pipeEnds[1]);
        // Added after the opens, so a relative outFile or errFile is resolved against our
        // directory, not the child's.
        if (!options.directory.empty())
            posix_spawn_file_actions_addchdir_np(actions.get(), options.directory.c_str());
        std::vector<char*> args = Pointers(argv);
        std::vector<char*> env;
        // An environment that is set but empty gives the child no variables at all; an unset one
        // passes ours on.
        if (options.environment)
            env = Pointers(*options.environment);
        const DefaultSignals signals;
        spawned = posix_spawnp(&pid_, args[0], actions.get(), signals.get(), args.data(),
                               options.environment ? env.data() : environ);
    }
    // While we hold a write end ourselves, read would not report the end of the output.
    if (capture)
        close(pipeEnds[1]);
    if (spawned != 0) {
        // No destructor runs for a constructor that throws, so the read end is closed here. The
        // spawn returns its error number, hence strerror(spawned) rather than errno.
        if (capture)
            close(pipeEnds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
    }
    capture_ = pipeEnds[0];
}

Process::Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}

Process::~Process()
{
    Release();
}

// Stopping comes first because its Wait() still reads the pipe; a child writing as it shuts down
// would otherwise meet a closed one. This can take the default two-second grace before SIGKILL.
void Process::Release() noexcept
{
    if (pid_ > 0 && !reaped_)
        Stop();
    CloseCapture();
}

// The source is left with -1 for both pid and pipe, so its destructor neither stops the child nor
// closes the descriptor.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), signalled_(other.signalled_),
      status_(other.status_), capture_(std::exchange(other.capture_, -1)), captured_(std::move(other.captured_))
{
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        Release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        signalled_ = other.signalled_;
        status_ = other.status_;
        capture_ = std::exchange(other.capture_, -1);
        captured_ = std::move(other.captured_);
    }
    return *this;
}

bool Process::Reap(int options)
{
    if (reaped_)
        return true;
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    // Zero comes back only under WNOHANG, while the child still runs.
    if (done == 0)
        return false;
    reaped_ = true;
    if (done < 0) {
        status_ = -1; // not ours to wait for any more: nothing known
        return true;
    }
    signalled_ = WIFSIGNALED(status);
    // Exit code 3 gives 3, and SIGKILL (9) gives 137. A program may also exit with 137 itself;
    // signalled_ tells the two apart.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void Process::ReadCaptured(int timeoutMs)
{
    if (capture_ < 0) {
        // With no pipe to poll, sleeping keeps the loop in Wait() from spinning.
        if (timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return;
    }
    pollfd p{capture_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return;
    char buffer[65536]; // a recording's worth of a pipe at a time
    const ssize_t n = read(capture_, buffer, sizeof buffer);
    if (n > 0)
        captured_.append(buffer, std::size_t(n));
    else if (n == 0 || errno != EINTR)
        CloseCapture(); // every writer is gone
}

void Process::CloseCapture()
{
    if (capture_ >= 0) {
        close(capture_);
        capture_ = -1;
    }
}

// Reaps an exited child on the way, so a later Wait() or Stop() finds the status stored. It reads
// no captured output.
bool Process::Running()
{
    return pid_ > 0 && !Reap(WNOHANG);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (!Reap(WNOHANG)) {
        const auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        // Rounded up, so a remainder of 0.3 ms polls for 1 ms instead of spinning at 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Short steps: a test times the exit with this.
        ReadCaptured(int(std::min<long long>(left.count(), 5)));
    }
    // What the child wrote before it exited is all in the pipe; a
    // descendant still holding it open is not waited for.
    while (capture_ >= 0) {
        const std::size_t before = captured_.size();
        ReadCaptured(0);
        if (captured_.size() == before)
            break;
    }
    return status_;
}

void Process::Signal(int signal)
{
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_)
        kill(pid_, signal);
}

int Process::Stop(int signal, std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return -1;
    if (!reaped_) {
        Signal(signal);
        // Tests whether Wait() returned a value, so an exit status of 0 counts as exited. SIGKILL
        // cannot be caught, which is why the Reap(0) after it may block.
        if (!Wait(grace)) {
            Signal(SIGKILL);
            Reap(0);
        }
    }
    return status_;
}

// With A=0, B=2 and C=3 in ours, setting "A=1" and unsetting B gives C=3, A=1. A name in both
// lists ends up set.
std::vector<std::string> Environment(const std::vector<std::string>& set, const std::vector<std::string>& unset)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = Name(entry);
        const auto named = [&](const std::string& s) { return Name(s) == name; };
        if (std::find(unset.begin(), unset.end(), name) == unset.end() &&
            std::none_of(set.begin(), set.end(), named))
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

} // namespace testsupport
