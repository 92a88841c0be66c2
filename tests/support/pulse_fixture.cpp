#include "tests/support/pulse_fixture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessamor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon's environment: ours, with its private folder for everything
// it would otherwise put in the user's home or runtime directory.
std::vector<std::string> DaemonEnvironment(const std::string& folder)
{
    static const char* const kOverridden[] = {"XDG_RUNTIME_DIR", "HOME", "PULSE_RUNTIME_PATH",
                                              "PULSE_STATE_PATH", "PULSE_SERVER", "PULSE_COOKIE",
                                              "XDG_CONFIG_HOME", "DISPLAY"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool keep = true;
        for (const char* name : kOverridden) {
            const std::size_t n = std::strlen(name);
            keep = keep && !(entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=');
        }
        if (keep)
            env.push_back(entry);
    }
    for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
        env.push_back(std::string(name) + "=" + folder);
    env.push_back("XDG_CONFIG_HOME=" + folder + "/config");
    return env;
}

} // namespace

PulseDaemon::PulseDaemon() = default;

PulseDaemon::~PulseDaemon()
{
    Stop();
    for (const auto& [name, value] : previousEnvironment_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PulseDaemon::ServerAddress() const
{
    return "unix:" + folder_ + "/native";
}

std::string PulseDaemon::Log() const
{
    std::ifstream in(folder_ + "/daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PulseDaemon::Start(unsigned rate, double timeoutSeconds)
{
    Stop();
    rate_ = rate;
    error_.clear();
    if (folder_.empty()) {
        char pattern[] = "/tmp/tessamor-pulse.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        folder_ = pattern;
    }

    const std::vector<std::string> args = {
        "pulseaudio",
        "--daemonize=no",
        "--system=no",
        "--use-pid-file=no",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--realtime=no",
        "--high-priority=no",
        "--no-cpu-limit",
        "--log-target=stderr",
        "-n",
        "--load=module-native-protocol-unix socket=" + folder_ + "/native auth-anonymous=1",
        "--load=module-null-sink sink_name=" + std::string(kSinkName) +
            " format=float32le rate=" + std::to_string(rate) + " channels=2",
    };
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = DaemonEnvironment(folder_);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = folder_ + "/daemon.log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error_ = std::string("cannot run pulseaudio: ") + std::strerror(spawned);
        return false;
    }
    pid_ = pid;

    if (!savedEnvironment_) {
        savedEnvironment_ = true;
        for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE"}) {
            const char* value = std::getenv(name);
            previousEnvironment_.emplace_back(
                name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    setenv("PULSE_SERVER", ServerAddress().c_str(), 1);
    setenv("PULSE_COOKIE", (folder_ + "/client-cookie").c_str(), 1);

    if (!WaitForMonitor(timeoutSeconds)) {
        const std::string why = error_;
        Stop();
        error_ = why + "\n" + Log();
        return false;
    }
    return true;
}

bool PulseDaemon::WaitForMonitor(double timeoutSeconds)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    const std::string socket = folder_ + "/native";
    while (!std::filesystem::exists(socket)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "pulseaudio exited at start";
            return false;
        }
        if (Clock::now() > deadline) {
            error_ = "pulseaudio did not open its socket";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StartPacer();
    // Reading blocks until the sink renders for the first time. A watchdog
    // kills the daemon if that takes too long, which ends the read.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done.load()) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<float> first;
    while (first.empty() && Clock::now() < deadline) {
        first = Record(0.01);
        if (first.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done.store(true);
    watchdog.join();
    if (first.empty()) {
        error_ = "the sink monitor delivered nothing: " + error_;
        return false;
    }
    return true;
}

void PulseDaemon::StartPacer()
{
    pacing_.store(true);
    pacer_ = std::thread([this, server = ServerAddress(), rate = rate_] {
        pa_sample_spec format{};
        format.format = PA_SAMPLE_FLOAT32LE;
        format.rate = rate;
        format.channels = 2;
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(pa_usec_to_bytes(10000, &format));
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        const std::vector<float> silence(2 * rate / 200); // 5 ms
        while (pacing_.load()) {
            int err = 0;
            pa_simple* s = pa_simple_new(server.c_str(), "tessamor-test-pacer", PA_STREAM_PLAYBACK,
                                         kSinkName, "pacer", &format, nullptr, &attr, &err);
            if (s == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            while (pacing_.load() &&
                   pa_simple_write(s, silence.data(), silence.size() * sizeof(float), &err) >= 0) {
            }
            pa_simple_free(s);
        }
    });
}

void PulseDaemon::StopPacer()
{
    pacing_.store(false);
    if (pacer_.joinable())
        pacer_.join();
}

void PulseDaemon::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    StopPacer(); // its writes fail once the daemon is gone
}

bool PulseDaemon::Restart(double timeoutSeconds)
{
    Stop();
    return Start(rate_, timeoutSeconds);
}

std::vector<float> PulseDaemon::Record(double seconds)
{
    return RecordMonitor(MonitorName(), rate_, seconds);
}

std::vector<float> PulseDaemon::RecordMonitor(const std::string& monitor, unsigned rate, double seconds)
{
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = rate;
    format.channels = 2;
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10000, &format));
    int err = 0;
    const std::string server = ServerAddress();
    pa_simple* s = pa_simple_new(server.c_str(), "tessamor-test", PA_STREAM_RECORD, monitor.c_str(),
                                 "monitor", &format, nullptr, &attr, &err);
    if (s == nullptr) {
        error_ = std::string("record: ") + pa_strerror(err);
        return {};
    }
    const std::size_t frames = std::size_t(seconds * rate + 0.5);
    std::vector<float> samples(2 * frames);
    if (pa_simple_read(s, samples.data(), samples.size() * sizeof(float), &err) < 0) {
        error_ = std::string("record: ") + pa_strerror(err);
        samples.clear();
    }
    pa_simple_free(s);
    return samples;
}

} // namespace tessamor::testing
