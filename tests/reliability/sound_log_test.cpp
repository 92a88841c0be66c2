// The sound log with stderr a pipe nobody reads: the log drops lines, never
// the program's exit. The log runs in a child (this binary again, started
// with --log-child), whose stderr is a pipe shrunk to one page so that a
// few dozen lines fill it.
#include "platform/SoundLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::SoundLog;

// A close that waits for nothing takes well under a second; this is room
// for a busy machine and an instrumented build.
constexpr auto kExitLimit = 5s;
constexpr int kBatches = 4;
constexpr int kBatch = 200; // under the log's ring of 256

// The child: notes lines enough to fill the pipe many times over, waits
// until the log has found it full, says so on stdout, then waits for one
// byte (or the end) on stdin, notes one last line and closes the log.
int RunChild()
{
    SoundLog log("the test");
    if (!log.Enabled())
        return 2;
    for (int batch = 0; batch < kBatches; ++batch) {
        for (int i = 0; i < kBatch; ++i)
            log.Note(SoundLog::Event::Underflow, batch * kBatch + i);
        // The log's thread empties the ring a few times a second.
        std::this_thread::sleep_for(300ms);
    }
    const auto deadline = Clock::now() + 20s;
    while (log.LinesDropped() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (log.LinesDropped() == 0)
        return 3;
    std::printf("full\n");
    std::fflush(stdout);
    char go = 0;
    if (read(STDIN_FILENO, &go, 1) < 0)
        return 4;
    log.Note(SoundLog::Event::Closed, 1);
    return 0;
}

struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    void CloseRead()
    {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void CloseWrite()
    {
        if (write >= 0)
            close(write);
        write = -1;
    }
};

// The child, its stdin, stdout and stderr our pipes' ends; killed with the
// test if still there.
class Child {
public:
    Child()
    {
        // The smallest a pipe can be: one page, a few dozen lines.
        fcntl(err.write, F_SETPIPE_SZ, 4096);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in.read, STDIN_FILENO);
            dup2(out.write, STDOUT_FILENO);
            dup2(err.write, STDERR_FILENO);
            setenv("TESSAMOR_SOUND_LOG", "1", 1);
            execl("/proc/self/exe", "sound_log_tests", "--log-child", static_cast<char*>(nullptr));
            _exit(127);
        }
        in.CloseRead();
        out.CloseWrite();
        err.CloseWrite();
    }
    ~Child()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }

    // Whether the child said its log found stderr full, within `limit`.
    bool SaysFull(std::chrono::milliseconds limit)
    {
        std::string said;
        const auto deadline = Clock::now() + limit;
        while (said.find("full\n") == std::string::npos && Clock::now() < deadline) {
            pollfd ready{out.read, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            char chunk[64];
            const ssize_t n = read(out.read, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            said.append(chunk, std::size_t(n));
        }
        return said.find("full\n") != std::string::npos;
    }
    // Its exit status within `limit`, or -1.
    int ExitWithin(std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // What is in stderr's pipe now.
    std::string Drain()
    {
        std::string text;
        const int flags = fcntl(err.read, F_GETFL);
        fcntl(err.read, F_SETFL, flags | O_NONBLOCK);
        char chunk[4096];
        ssize_t n = 0;
        while ((n = read(err.read, chunk, sizeof chunk)) > 0)
            text.append(chunk, std::size_t(n));
        fcntl(err.read, F_SETFL, flags);
        return text;
    }

    Pipe in, out, err;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

TEST(SoundLog, AFullStderrDoesNotHoldUpTheClose)
{
    Child child;
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.SaysFull(30s)) << "the log never found stderr full";
    // Nobody ever reads stderr; the child closes its log at once.
    child.in.CloseWrite();
    const auto start = Clock::now();
    const int status = child.ExitWithin(kExitLimit);
    ASSERT_NE(status, -1) << "the child did not exit within " << kExitLimit.count() << " s of its close";
    EXPECT_EQ(status, 0);
    std::printf("[ measured ] exit %.3f s after the close\n",
                std::chrono::duration<double>(Clock::now() - start).count());
}

TEST(SoundLog, SaysHowManyLinesWereDroppedOnceThereIsRoom)
{
    Child child;
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.SaysFull(30s)) << "the log never found stderr full";
    const std::string before = child.Drain();
    EXPECT_NE(before.find("underflow (0 so far)"), std::string::npos) << before;
    // Whole lines only: a pipe takes a short line whole or not at all.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), '\n');
    ASSERT_EQ(write(child.in.write, "g", 1), 1);
    ASSERT_EQ(child.ExitWithin(kExitLimit), 0);
    const std::string after = child.Drain();
    const std::size_t notice = after.find(" lines dropped: stderr had no room for them\n");
    ASSERT_NE(notice, std::string::npos) << after;
    const std::size_t count = after.rfind("tessamor sound: ", notice);
    ASSERT_NE(count, std::string::npos) << after;
    const unsigned long dropped = std::strtoul(after.c_str() + count + 16, nullptr, 10);
    // Every line the pipe did not take was counted, none twice: what came
    // through and what was dropped add up to what was noted (bar ring
    // overflows, which the log counts apart and says too).
    const unsigned long through = [&] {
        unsigned long lines = 0;
        for (const std::string& text : {before, after.substr(0, count)})
            for (std::size_t at = text.find("underflow ("); at != std::string::npos; at = text.find("underflow (", at + 1))
                ++lines;
        return lines;
    }();
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(through + dropped, unsigned(kBatches * kBatch) + 4) << after;
    // The last line comes after the notice.
    EXPECT_NE(after.find("closed: 1", notice), std::string::npos) << after;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--log-child") == 0)
        return RunChild();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
