// The child-process helper the sound-server fixture, the X session and the
// benchmark start everything through: a fault here leaves daemons running
// on the machine, hangs a test or loses a tool's output.
#include "tests/support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::Process;
using namespace std::chrono_literals;

Process Shell(const std::string& script, Process::Options options)
{
    return Process({"sh", "-c", script}, options);
}

Process::Options Captured(Process::Stream err = Process::Stream::Inherit)
{
    Process::Options options;
    options.out = Process::Stream::Capture;
    options.err = err;
    return options;
}

// More than a pipe holds: a helper that read only after the exit would
// wait for good on a child blocked writing.
TEST(ProcessOutput, CapturesMoreThanAPipeHoldsWhileWaiting)
{
    Process child = Shell("head -c 300000 /dev/zero | tr '\\0' x", Captured());
    ASSERT_EQ(child.Wait(10s), std::optional<int>(0));
    EXPECT_EQ(child.Captured(), std::string(300000, 'x'));
}

TEST(ProcessOutput, StderrFollowsStdoutIntoTheCapture)
{
    Process child = Shell("echo out; echo err >&2", Captured(Process::Stream::Stdout));
    ASSERT_EQ(child.Wait(5s), std::optional<int>(0));
    EXPECT_EQ(child.Captured(), "out\nerr\n");
}

TEST(ProcessStatus, ExitCodesSignalsAndTimeOuts)
{
    Process exits = Shell("exit 3", {});
    EXPECT_EQ(exits.Wait(5s), std::optional<int>(3));
    EXPECT_FALSE(exits.Signalled());
    EXPECT_EQ(exits.Wait(0ms), std::optional<int>(3)) << "a reaped child keeps its status";

    Process runs = Shell("exec sleep 30", {});
    EXPECT_EQ(runs.Wait(50ms), std::nullopt);
    EXPECT_TRUE(runs.Running());
    runs.Signal(SIGINT);
    EXPECT_EQ(runs.Wait(5s), std::optional<int>(128 + SIGINT));
    EXPECT_TRUE(runs.Signalled());
    EXPECT_FALSE(runs.Running());
}

// A daemon that ignores the polite signal is killed after the grace time.
TEST(ProcessStop, KillsAChildThatIgnoresTheSignalAfterTheGrace)
{
    Process stubborn = Shell("trap '' TERM; echo ready; exec sleep 30", Captured());
    for (int i = 0; i < 500 && stubborn.Captured().empty(); ++i)
        stubborn.Wait(10ms);
    ASSERT_EQ(stubborn.Captured(), "ready\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.Stop(SIGTERM, 300ms), 128 + SIGKILL);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

TEST(ProcessStop, TheOwnerTakesTheChildAlong)
{
    pid_t pid = -1;
    {
        Process child = Shell("exec sleep 30", {});
        pid = child.Pid();
        Process owner = std::move(child); // the moved-from one stops nothing
        ASSERT_TRUE(owner.Running());
    }
    // Reaped, not only signalled: no zombie is left either.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessStart, AProgramThatIsNotThereThrowsWithItsName)
{
    try {
        Process missing({"tessamor-no-such-program"});
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("tessamor-no-such-program"), std::string::npos) << e.what();
    }
}

TEST(ProcessEnvironment, SetReplacesOursAndUnsetRemoves)
{
    setenv("TESSAMOR_PROCESS_TEST", "ours", 1);
    setenv("TESSAMOR_PROCESS_GONE", "ours", 1);
    const std::vector<std::string> env =
        testsupport::Environment({"TESSAMOR_PROCESS_TEST=theirs"}, {"TESSAMOR_PROCESS_GONE"});
    unsetenv("TESSAMOR_PROCESS_TEST");
    unsetenv("TESSAMOR_PROCESS_GONE");
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("TESSAMOR_PROCESS_", 0) == 0; }),
              1);
    // The child sees exactly that.
    Process::Options options = Captured();
    options.environment = env;
    Process child = Shell("echo \"$TESSAMOR_PROCESS_TEST/${TESSAMOR_PROCESS_GONE-unset}\"", options);
    ASSERT_EQ(child.Wait(5s), std::optional<int>(0));
    EXPECT_EQ(child.Captured(), "theirs/unset\n");
}

} // namespace
