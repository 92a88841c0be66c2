#include "tests/support/pulse_fixture.h"
#include "tests/support/pulse_streams.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessamor::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPacerName = "tessamor-test-pacer";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A tool's JSON output, or nullopt with `error` set (also when the tool
// itself failed: then `error` already says why).
std::optional<QJsonDocument> ParseJson(const std::optional<std::string>& text, std::string& error)
{
    if (!text)
        return std::nullopt;
    QJsonParseError parse;
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(*text), &parse);
    if (parse.error != QJsonParseError::NoError) {
        error = "unreadable JSON (" + parse.errorString().toStdString() + " at " + std::to_string(parse.offset) +
                "): " + text->substr(0, 500);
        return std::nullopt;
    }
    return document;
}

// A string as itself, a number as its digits: pw-dump writes a property
// that looks like a number as one.
std::string Text(const QJsonValue& value)
{
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17).toStdString();
    return value.toString().toStdString();
}

// pactl writes most indexes as numbers but a stream's owner_module as a
// string, and one that is not set as null or as PA_INVALID_INDEX.
long Index(const QJsonValue& value)
{
    bool ok = value.isDouble();
    const double index = ok ? value.toDouble() : value.toString().toDouble(&ok);
    return ok && index >= 0 && index < 4294967295.0 ? long(index) : -1;
}

// The rate in the sample format pactl writes for a sink, "float32le 2ch 96000Hz".
unsigned RateOf(const std::string& format)
{
    std::istringstream words(format);
    for (std::string word; words >> word;) {
        if (word.size() > 2 && word.compare(word.size() - 2, 2, "Hz") == 0)
            return unsigned(std::strtoul(word.c_str(), nullptr, 10));
    }
    return 0;
}

// The driver's columns that start each line of pw-profiler's log, in
// microseconds. PipeWire 0.3.65 and 1.4 write them alike: the time since
// the previous cycle started ("wake"), how long this one took to finish,
// the clock's delay, and the cycle's length (the clock's duration over its
// rate, corrected by the rate the driver runs at, in whole microseconds).
// (Only the followers' columns after them have changed between the two.)
struct DriverCycle {
    double wake = 0, finish = 0, delay = 0, period = 0;
};

std::vector<DriverCycle> ReadProfile(const std::string& path)
{
    std::vector<DriverCycle> cycles;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        DriverCycle cycle;
        if (fields >> cycle.wake >> cycle.finish >> cycle.delay >> cycle.period && cycle.period > 0)
            cycles.push_back(cycle);
    }
    return cycles;
}

// A float32 stereo null sink `name` at `rate`, as module-null-sink's
// arguments: the fixture's own sink and those added later, on both servers.
// The last line of a log, for an error message.
std::string LastLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

std::string NullSinkArguments(const std::string& name, unsigned rate, const std::string& channelMap = {})
{
    if (channelMap.empty())
        return "sink_name=" + name + " format=float32le rate=" + std::to_string(rate) + " channels=2";
    const auto channels = 1 + std::count(channelMap.begin(), channelMap.end(), ',');
    return "sink_name=" + name + " format=float32le rate=" + std::to_string(rate) +
           " channels=" + std::to_string(channels) + " channel_map=" + channelMap;
}

// Both PipeWire configurations load the same plugins.
constexpr const char* kPipeWireSpaLibs = "context.spa-libs = {\n"
                                         "    audio.convert.* = audioconvert/libspa-audioconvert\n"
                                         "    support.* = support/libspa-support\n"
                                         "}\n";

// PipeWire: the stock server configuration (as Debian ships it) without
// the modules that reach outside the folder: real-time scheduling (rtkit
// or the process's own priority: these tests share the machine), the
// portal and the X11 bell. The graph clock is pinned to the sink's rate so
// no stream can switch it.
std::string PipeWireConfiguration(unsigned rate)
{
    const std::string r = std::to_string(rate);
    return "context.properties = {\n"
           "    link.max-buffers = 16\n"
           "    core.daemon = true\n"
           "    core.name = pipewire-0\n"
           "    default.clock.rate = " + r + "\n"
           "    default.clock.allowed-rates = [ " + r + " ]\n"
           "    default.clock.min-quantum = 16\n"
           "    vm.overrides = { default.clock.min-quantum = 1024 }\n"
           "}\n" +
           kPipeWireSpaLibs +
           "context.modules = [\n"
           "    { name = libpipewire-module-protocol-native }\n"
           "    { name = libpipewire-module-profiler }\n"
           "    { name = libpipewire-module-metadata }\n"
           "    { name = libpipewire-module-spa-device-factory }\n"
           "    { name = libpipewire-module-spa-node-factory }\n"
           "    { name = libpipewire-module-client-node }\n"
           "    { name = libpipewire-module-client-device }\n"
           "    { name = libpipewire-module-access args = { } }\n"
           "    { name = libpipewire-module-adapter }\n"
           "    { name = libpipewire-module-link-factory }\n"
           "    { name = libpipewire-module-session-manager }\n"
           "]\n"
           "context.objects = [\n"
           "    { factory = spa-node-factory\n"
           "      args = { factory.name = support.node.driver node.name = Dummy-Driver\n"
           "               node.group = pipewire.dummy priority.driver = 20000 } }\n"
           "    { factory = spa-node-factory\n"
           "      args = { factory.name = support.node.driver node.name = Freewheel-Driver\n"
           "               priority.driver = 19000 node.group = pipewire.freewheel\n"
           "               node.freewheel = true } }\n"
           "]\n";
}

// pipewire-pulse, stock but for the socket (in the folder, where
// PulseAudio's would be) and the sink: the same module-null-sink as on
// PulseAudio, loaded by the pulse server itself, so that `pactl list
// modules` shows it and unloading it works the same on both servers.
// (Stock also loads module-always-sink, which would add a dummy sink
// whenever ours is unloaded.) The null sink is a graph driver of its own,
// running on a timer at the graph rate.
std::string PipeWirePulseConfiguration(const std::string& folder, unsigned rate)
{
    return std::string("context.properties = { }\n") + kPipeWireSpaLibs +
           "context.modules = [\n"
           "    { name = libpipewire-module-protocol-native }\n"
           "    { name = libpipewire-module-client-node }\n"
           "    { name = libpipewire-module-adapter }\n"
           "    { name = libpipewire-module-metadata }\n"
           "    { name = libpipewire-module-protocol-pulse\n"
           "      args = { server.address = [ \"unix:" + folder + "/native\" ] } }\n"
           "]\n"
           "pulse.cmd = [\n"
           "    { cmd = \"load-module\" args = \"module-null-sink " +
           NullSinkArguments(SoundServer::kSinkName, rate) +
           "\" flags = [ ] }\n"
           "]\n"
           "pulse.properties = {\n"
           "    vm.overrides = { pulse.min.quantum = 1024/48000 }\n"
           "}\n";
}

// wireplumber: stock, without the device monitors (no ALSA, camera or
// Bluetooth scanning: a test must not open the machine's devices) and
// without restoring streams' volumes and targets: like the PulseAudio
// daemon, which runs without module-stream-restore, a new stream of the
// program starts at full volume on the default sink, whatever an earlier
// test did. These run after the stock *-config.lua files and before they
// are acted on.
constexpr const char* kWirePlumberMain = "alsa_monitor.enabled = false\n"
                                         "v4l2_monitor.enabled = false\n"
                                         "libcamera_monitor.enabled = false\n"
                                         "stream_defaults.enabled = false\n";
constexpr const char* kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";
// The same for WirePlumber 0.5 (Debian 13), which reads no Lua
// configuration: no hardware, and no stream or default-sink state kept.
constexpr const char* kWirePlumberProfile = "wireplumber.profiles = {\n"
                                            "    main = {\n"
                                            "        hardware.audio = disabled\n"
                                            "        hardware.bluetooth = disabled\n"
                                            "        hardware.video-capture = disabled\n"
                                            "        hooks.device.profile.state = disabled\n"
                                            "        hooks.device.routes.state = disabled\n"
                                            "        hooks.default-nodes.state = disabled\n"
                                            "        hooks.stream.state = disabled\n"
                                            "    }\n"
                                            "}\n";

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out);
}

} // namespace

SoundServer::Kind SoundServer::KindFromEnvironment()
{
    const char* value = std::getenv("TESSAMOR_SOUND_SERVER");
    return value != nullptr && std::strcmp(value, "pipewire") == 0 ? Kind::PipeWire : Kind::PulseAudio;
}

SoundServer::SoundServer() : SoundServer(KindFromEnvironment()) {}

SoundServer::SoundServer(Kind kind) : kind_(kind) {}

SoundServer::~SoundServer()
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

const char* SoundServer::ServerName() const
{
    return kind_ == Kind::PipeWire ? "pipewire" : "pulseaudio";
}

std::string SoundServer::ServerAddress() const
{
    return "unix:" + folder_ + "/native";
}

std::string SoundServer::Log() const
{
    std::stringstream text;
    for (const std::string& name : logs_) {
        std::ifstream in(folder_ + "/" + name);
        if (logs_.size() > 1)
            text << "--- " << name << " ---\n";
        text << in.rdbuf();
    }
    return text.str();
}

// The servers' environment (and the tools'): ours, with the private folder
// for everything they would otherwise put in the user's home, runtime
// directory or session bus, and in the C locale: pactl translates what it
// prints, the strings in its JSON too (a sink's sample format is one), and
// what the fixture reads must not depend on the machine's language.
std::vector<std::string> SoundServer::Environment() const
{
    std::vector<std::string> set;
    for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
        set.push_back(std::string(name) + "=" + folder_);
    set.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");
    if (kind_ == Kind::PipeWire) {
        set.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_);
        set.push_back("XDG_STATE_HOME=" + folder_ + "/state");
        set.push_back("XDG_DATA_HOME=" + folder_ + "/data");
        set.push_back("XDG_CACHE_HOME=" + folder_ + "/cache");
        set.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/bus");
    }
    std::vector<std::string> env = testsupport::Environment(
        set, {"XDG_RUNTIME_DIR", "HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_SERVER", "PULSE_COOKIE",
              "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY",
              "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PIPEWIRE_CONFIG_DIR",
              "PIPEWIRE_CONFIG_NAME", "WIREPLUMBER_CONFIG_DIR"});
    // LANGUAGE too: gettext would follow it over LC_MESSAGES in another locale.
    std::erase_if(env, [](const std::string& entry) {
        return StartsWith(entry, "LC_") || StartsWith(entry, "LANG=") || StartsWith(entry, "LANGUAGE=");
    });
    env.push_back("LC_ALL=C");
    return env;
}

std::vector<std::string> SoundServer::ClientEnvironment() const
{
    std::vector<std::string> env = Environment();
    env.push_back("PULSE_SERVER=" + ServerAddress());
    env.push_back("PULSE_COOKIE=" + folder_ + "/client-cookie");
    return env;
}

bool SoundServer::Spawn(const std::vector<std::string>& args, const std::string& logName)
{
    testsupport::Process::Options options;
    options.environment = Environment();
    options.out = testsupport::Process::Stream::File;
    options.outFile = folder_ + "/" + logName;
    options.err = testsupport::Process::Stream::Stdout;
    try {
        processes_.emplace_back(args, options);
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    }
    if (std::find(logs_.begin(), logs_.end(), logName) == logs_.end())
        logs_.push_back(logName);
    return true;
}

bool SoundServer::Start(unsigned rate, double timeoutSeconds)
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

    if (!savedEnvironment_) {
        savedEnvironment_ = true;
        for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE"}) {
            const char* value = std::getenv(name);
            previousEnvironment_.emplace_back(
                name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }

    const bool started =
        kind_ == Kind::PipeWire ? StartPipeWire(timeoutSeconds) : StartPulseAudio(timeoutSeconds);
    if (started) {
        setenv("PULSE_SERVER", ServerAddress().c_str(), 1);
        setenv("PULSE_COOKIE", (folder_ + "/client-cookie").c_str(), 1);
    }
    if (!started || !WaitForMonitor(timeoutSeconds)) {
        const std::string why = error_;
        Stop();
        error_ = why + "\n" + Log();
        return false;
    }
    return true;
}

bool SoundServer::StartPulseAudio(double timeoutSeconds)
{
    logs_ = {"daemon.log"};
    const bool spawned = Spawn(
        {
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
            "--load=module-null-sink " + NullSinkArguments(kSinkName, rate_) + (rewinds_ ? "" : " norewinds=1"),
        },
        "daemon.log");
    return spawned && WaitForSocket(folder_ + "/native", "pulseaudio", timeoutSeconds);
}

bool SoundServer::WriteConfiguration()
{
    std::error_code ignored;
    for (const char* dir : {"/config/wireplumber/main.lua.d", "/config/wireplumber/bluetooth.lua.d",
                            "/config/wireplumber/wireplumber.conf.d", "/state",
                            "/data", "/cache"})
        std::filesystem::create_directories(folder_ + dir, ignored);
    // 51-: after the stock 50-*-config.lua, before 90-enable-all.lua.
    const bool written =
        WriteFile(folder_ + "/pipewire.conf", PipeWireConfiguration(rate_)) &&
        WriteFile(folder_ + "/pipewire-pulse.conf", PipeWirePulseConfiguration(folder_, rate_)) &&
        WriteFile(folder_ + "/config/wireplumber/main.lua.d/51-tessamor-test.lua", kWirePlumberMain) &&
        WriteFile(folder_ + "/config/wireplumber/bluetooth.lua.d/51-tessamor-test.lua", kWirePlumberBluetooth) &&
        WriteFile(folder_ + "/config/wireplumber/wireplumber.conf.d/51-tessamor-test.conf", kWirePlumberProfile);
    if (!written)
        error_ = "cannot write the configuration in " + folder_;
    return written;
}

bool SoundServer::StartPipeWire(double timeoutSeconds)
{
    logs_ = {"dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"};
    if (!WriteConfiguration())
        return false;
    // Sockets a killed server left behind would look like a live one.
    for (const char* stale : {"/bus", "/native", "/pipewire-0"}) {
        std::error_code ignored;
        std::filesystem::remove(folder_ + stale, ignored);
    }
    // The bus first (wireplumber wants one), pipewire next (the others are
    // its clients), then the session manager and the pulse server.
    return Spawn({"dbus-daemon", "--session", "--address=unix:path=" + folder_ + "/bus", "--nofork",
                  "--print-address"},
                 "dbus.log") &&
           WaitForSocket(folder_ + "/bus", "dbus-daemon", timeoutSeconds) &&
           Spawn({"pipewire", "-c", folder_ + "/pipewire.conf"}, "pipewire.log") &&
           WaitForSocket(folder_ + "/pipewire-0", "pipewire", timeoutSeconds) &&
           Spawn({"wireplumber"}, "wireplumber.log") &&
           Spawn({"pipewire", "-c", folder_ + "/pipewire-pulse.conf"}, "pipewire-pulse.log") &&
           WaitForSocket(folder_ + "/native", "pipewire-pulse", timeoutSeconds) &&
           WaitForDefaultSink(timeoutSeconds);
}

// The pulse server answers before it has loaded the sink, and a recording
// of a monitor that does not exist yet is never linked, so it would wait
// for good: first the sink has to be there, and the default.
bool SoundServer::WaitForDefaultSink(double timeoutSeconds)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const std::string sink = DefaultSink();
        if (sink == kSinkName)
            return true;
        if (Clock::now() > deadline) {
            error_ = "the sink did not become the default: " + (sink.empty() ? error_ : sink);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool SoundServer::WaitForSocket(const std::string& path, const char* what, double timeoutSeconds)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!std::filesystem::exists(path)) {
        for (auto it = processes_.begin(); it != processes_.end(); ++it) {
            if (!it->Running()) {
                processes_.erase(it);
                error_ = std::string("a server process exited at start, waiting for ") + what;
                return false;
            }
        }
        if (Clock::now() > deadline) {
            error_ = std::string(what) + " did not open its socket";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool SoundServer::WaitForMonitor(double timeoutSeconds)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    if (kind_ == Kind::PulseAudio)
        StartPacer();
    // Reading blocks until the sink renders for the first time. A watchdog
    // kills the server if that takes too long, which ends the read.
    // (It signals the processes from its own thread: nothing else touches
    // them until it is joined.)
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done.load()) {
            if (Clock::now() > deadline) {
                for (testsupport::Process& process : processes_)
                    process.Signal(SIGKILL);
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

void SoundServer::StartPacer()
{
    pacing_.store(true);
    // A process of its own, like the recordings (see record_main.cpp), and
    // started again whenever the server was.
    pacer_ = std::thread([this, environment = ClientEnvironment(), rate = rate_] {
        testsupport::Process::Options options;
        options.environment = environment;
        options.out = options.err = testsupport::Process::Stream::Discard;
        while (pacing_.load()) {
            try {
                testsupport::Process pacat({"pacat", "--playback", "--device=" + std::string(kSinkName),
                                            "--client-name=" + std::string(kPacerName), "--stream-name=pacer",
                                            "--format=float32le", "--rate=" + std::to_string(rate),
                                            "--channels=2", "--latency-msec=10", "--raw", "/dev/zero"},
                                           options);
                while (pacing_.load() && pacat.Running())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } catch (const std::exception&) {
            }
            if (pacing_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

void SoundServer::Pace(bool on)
{
    if (kind_ == Kind::PipeWire || on == pacing_.load())
        return;
    if (on)
        StartPacer();
    else
        StopPacer();
}

void SoundServer::StopPacer()
{
    pacing_.store(false);
    if (pacer_.joinable())
        pacer_.join();
}

void SoundServer::Stop()
{
    // The clients first, then the pulse server, the bus last: each goes
    // before what it uses.
    for (testsupport::Process& client : clients_)
        client.Stop();
    clients_.clear();
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
        it->Stop();
    processes_.clear();
    StopPacer(); // its writes fail once the server is gone
}

void SoundServer::Freeze(bool frozen)
{
    for (testsupport::Process& process : processes_)
        process.Signal(frozen ? SIGSTOP : SIGCONT);
}

bool SoundServer::Restart(double timeoutSeconds)
{
    Stop();
    return Start(rate_, timeoutSeconds);
}

std::vector<float> SoundServer::Record(double seconds)
{
    return RecordSink(kSinkName, seconds, rate_);
}

std::vector<float> SoundServer::RecordSink(const std::string& sink, double seconds, unsigned rate, bool* ended)
{
    return RecordMonitor(sink, seconds, rate, ended, {});
}

std::vector<float> SoundServer::RecordLayout(const std::string& sink, const std::string& channelMap, double seconds)
{
    return RecordMonitor(sink, seconds, rate_, nullptr, channelMap);
}

std::vector<float> SoundServer::RecordMonitor(const std::string& sink, double seconds, unsigned rate, bool* ended,
                                              const std::string& channelMap)
{
    const std::size_t channels =
        channelMap.empty() ? 2 : std::size_t(1 + std::count(channelMap.begin(), channelMap.end(), ','));
    if (rate == 0)
        rate = rate_;
    // On PipeWire a profiler watches the graph across the recording; its
    // late cycles are counted (see LateCycles()).
    std::optional<testsupport::Process> profiler;
    std::string profile;
    if (kind_ == Kind::PipeWire && seconds >= 0.05) {
        profile = folder_ + "/profile-" + std::to_string(profiles_.fetch_add(1)) + ".log";
        testsupport::Process::Options options;
        options.environment = Environment();
        options.out = options.err = testsupport::Process::Stream::Discard;
        options.directory = folder_;
        try {
            profiler.emplace(std::vector<std::string>{"pw-profiler", "-o", profile}, options);
        } catch (const std::exception&) {
            // Recorded all the same, with no late cycles counted.
        }
        // Not waited for: the recording starts now. It attaches within a
        // few tens of milliseconds, while the dropped lead is recorded.
    }
    auto endProfiler = [&] {
        if (!profiler)
            return;
        profiler->Signal(SIGINT);
        profiler->Stop();
        profiler.reset();
        // When either of a cycle's wake and finish times came to over 1.3
        // periods, pw-profiler writes both as 1.4 periods.
        std::uint64_t late = 0;
        for (const DriverCycle& cycle : ReadProfile(profile)) {
            if (cycle.wake == cycle.finish && std::abs(cycle.wake - 1.4 * cycle.period) < 0.01 * cycle.period)
                ++late;
        }
        lateCycles_.fetch_add(late);
        std::error_code ignored;
        std::filesystem::remove(profile, ignored);
    };

    // PipeWire 0.3.65 sometimes starts a new monitor recording with one
    // quantum of silence that the sink never played. The first maximum
    // quantum (2048 frames, 21 ms at 96 kHz) is read and dropped.
    const std::size_t drop = kind_ == Kind::PipeWire ? 2048 : 0;
    const std::size_t frames = std::size_t(seconds * rate + 0.5);
    testsupport::Process::Options options;
    options.environment = ClientEnvironment();
    options.out = testsupport::Process::Stream::Capture;
    options.err = testsupport::Process::Stream::File;
    options.errFile = folder_ + "/recorder.log";
    std::optional<testsupport::Process> recorder;
    try {
        std::vector<std::string> argv{TESSAMOR_TEST_RECORDER, ServerAddress(),       sink + ".monitor",
                                      std::to_string(rate),   std::to_string(frames), std::to_string(drop)};
        if (!channelMap.empty())
            argv.push_back(channelMap);
        recorder.emplace(argv, options);
    } catch (const std::exception& e) {
        endProfiler();
        error_ = std::string("record: ") + e.what();
        return {};
    }
    const auto status = recorder->Wait(std::chrono::milliseconds(long(1000 * seconds) + 30000));
    endProfiler();
    const std::string& data = recorder->Captured();
    std::vector<float> samples(data.size() / (channels * sizeof(float)) * channels);
    std::memcpy(samples.data(), data.data(), samples.size() * sizeof(float));
    if (status == 0 && samples.size() == channels * frames)
        return samples;
    error_ = "record: " + (status ? LastLine(folder_ + "/recorder.log") : std::string("the recorder did not finish"));
    if (status == 3 && ended != nullptr) {
        *ended = true;
        return samples;
    }
    return {};
}

bool SoundServer::Recording()
{
    // The recorder names itself so (record_main.cpp).
    const std::optional<std::string> outputs = RunTool({"pactl", "list", "source-outputs"});
    return outputs && outputs->find("\"tessamor-test\"") != std::string::npos;
}

bool SoundServer::HasHole(const std::vector<float>& recorded, std::size_t frames)
{
    const std::size_t total = recorded.size() / 2;
    auto silent = [&](std::size_t i) { return recorded[2 * i] == 0.0f && recorded[2 * i + 1] == 0.0f; };
    bool soundBefore = false;
    for (std::size_t i = 0; i < total;) {
        if (!silent(i)) {
            soundBefore = true;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < total && silent(end))
            ++end;
        if (soundBefore && end < total && end - i >= frames)
            return true;
        i = end;
    }
    return false;
}

std::optional<std::string> SoundServer::RunTool(const std::vector<std::string>& args, double timeoutSeconds,
                                                double interruptAfter)
{
    testsupport::Process::Options options;
    options.environment = ClientEnvironment();
    options.out = testsupport::Process::Stream::Capture;
    options.err = testsupport::Process::Stream::File;
    options.errFile = folder_ + "/tools.log";
    // Some tools (pw-profiler) leave files in their working directory.
    options.directory = folder_;
    std::optional<testsupport::Process> tool;
    try {
        tool.emplace(args, options);
    } catch (const std::exception& e) {
        error_ = e.what();
        return std::nullopt;
    }
    using Milliseconds = std::chrono::milliseconds;
    const auto start = Clock::now();
    bool interrupted = false;
    if (interruptAfter > 0 && !tool->Wait(Milliseconds(std::lround(interruptAfter * 1000)))) {
        tool->Signal(SIGINT);
        interrupted = true;
    }
    const auto left = std::chrono::duration<double>(timeoutSeconds) - (Clock::now() - start);
    std::optional<int> status = tool->Wait(std::chrono::duration_cast<Milliseconds>(left));
    const bool killed = !status;
    if (killed)
        tool->Stop(SIGKILL, Milliseconds(0));
    const std::string text = tool->Captured();
    const bool ok = !killed && (interrupted || *status == 0);
    if (!ok) {
        std::string command;
        for (const std::string& a : args)
            command += (command.empty() ? "" : " ") + a;
        error_ = command + (killed ? ": timed out" : ": failed") + "\n" + text;
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> SoundServer::Pactl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args = {"pactl"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return RunTool(args);
}

std::optional<std::vector<SoundServer::Sink>> SoundServer::ReadSinks()
{
    // JSON because pactl translates its text, and the long listing because
    // only it says which module made a sink.
    const auto document = ParseJson(Pactl({"--format=json", "list", "sinks"}), error_);
    if (!document)
        return std::nullopt;
    std::vector<Sink> sinks;
    for (const QJsonValue& entry : document->array()) {
        const QJsonObject object = entry.toObject();
        Sink sink;
        sink.index = Index(object.value("index"));
        sink.name = Text(object.value("name"));
        sink.rate = RateOf(Text(object.value("sample_specification")));
        sink.ownerModule = Index(object.value("owner_module"));
        sinks.push_back(sink);
    }
    return sinks;
}

std::optional<std::vector<SoundServer::SinkInput>> SoundServer::ReadSinkInputs()
{
    const auto document = ParseJson(Pactl({"--format=json", "list", "sink-inputs"}), error_);
    if (!document)
        return std::nullopt;
    // A sink input names its sink by index only.
    const std::vector<Sink> sinks = ReadSinks().value_or(std::vector<Sink>{});
    std::vector<SinkInput> inputs;
    for (const QJsonValue& entry : document->array()) {
        const QJsonObject object = entry.toObject();
        SinkInput input;
        input.index = Index(object.value("index"));
        const long sink = Index(object.value("sink"));
        for (const Sink& s : sinks) {
            if (sink >= 0 && s.index == sink)
                input.sink = s.name;
        }
        const QJsonObject properties = object.value("properties").toObject();
        for (auto it = properties.begin(); it != properties.end(); ++it)
            input.properties[it.key().toStdString()] = Text(it.value());
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<SoundServer::Sink> SoundServer::Sinks()
{
    return ReadSinks().value_or(std::vector<Sink>{});
}

std::vector<SoundServer::SinkInput> SoundServer::SinkInputs()
{
    return ReadSinkInputs().value_or(std::vector<SinkInput>{});
}

std::string SoundServer::SinkInput::Property(const std::string& key) const
{
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

long SoundServer::SinkInputOf(const std::string& application)
{
    long index = -1;
    for (const SinkInput& input : SinkInputs()) {
        if (input.Property("application.name") == application)
            index = std::max(index, input.index);
    }
    return index;
}

std::string SoundServer::SinkOf(long index)
{
    for (const SinkInput& input : SinkInputs()) {
        if (input.index == index)
            return input.sink;
    }
    return {};
}

std::string SoundServer::DefaultSink()
{
    const auto document = ParseJson(Pactl({"--format=json", "info"}), error_);
    return document ? Text(document->object().value("default_sink_name")) : std::string();
}

std::string SoundServer::Describe()
{
    std::string text;
    for (const Sink& sink : Sinks())
        text += "sink #" + std::to_string(sink.index) + " " + sink.name + " at " + std::to_string(sink.rate) + " Hz\n";
    for (const SinkInput& input : SinkInputs()) {
        text += "sink input #" + std::to_string(input.index) + " of " + input.Property("application.name") + " (" +
                input.Property("media.name") + ") on " + (input.sink.empty() ? "no sink" : input.sink) + "\n";
    }
    return text;
}

bool SoundServer::PaceSink(const std::string& name, unsigned rate)
{
    if (kind_ == Kind::PipeWire)
        return true;
    testsupport::Process::Options options;
    options.environment = ClientEnvironment();
    options.out = options.err = testsupport::Process::Stream::Discard;
    try {
        clients_.emplace_back(std::vector<std::string>{"pacat", "-d", name, "--format=float32le",
                                                       "--rate=" + std::to_string(rate), "--channels=2",
                                                       "--latency-msec=10", "--raw", "/dev/zero"},
                              options);
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (SinkInputOf("pacat") < 0) {
        if (Clock::now() > deadline) {
            error_ = "pacat did not play on " + name;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool SoundServer::AddSink(const std::string& name, unsigned rate, const std::string& channelMap)
{
    // pactl passes the module's arguments on as one line.
    if (!Pactl({"load-module", "module-null-sink", NullSinkArguments(name, rate, channelMap)}))
        return false;
    // PipeWire's pulse server answers before the sink is in the graph.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        for (const Sink& sink : Sinks()) {
            if (sink.name == name)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "sink " + name + " did not appear";
    return false;
}

bool SoundServer::RemoveSink(const std::string& name)
{
    const auto sinks = ReadSinks();
    if (!sinks)
        return false;
    // pactl's JSON module list has no indexes (PulseAudio 16 and 17), but
    // a sink names the module that made it; on PipeWire's pulse server too,
    // for a module-null-sink it loaded.
    for (const Sink& sink : *sinks) {
        if (sink.name != name)
            continue;
        if (sink.ownerModule < 0) {
            error_ = "no module made sink " + name;
            return false;
        }
        return bool(Pactl({"unload-module", std::to_string(sink.ownerModule)}));
    }
    error_ = "no sink " + name;
    return false;
}

bool SoundServer::SetDefaultSink(const std::string& name)
{
    return bool(Pactl({"set-default-sink", name}));
}

bool SoundServer::MoveStreams(const std::string& name)
{
    const auto inputs = ReadSinkInputs();
    if (!inputs)
        return false;
    const std::vector<Sink> sinks = Sinks();
    if (std::none_of(sinks.begin(), sinks.end(), [&](const Sink& sink) { return sink.name == name; })) {
        error_ = "no sink " + name;
        return false;
    }
    // PipeWire's pulse server may answer a move before the session
    // manager has relinked the stream, and now and then the stream stays
    // (or ends up again) where it was: the move is made again until the
    // stream is listed on the sink.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (const SinkInput& input : *inputs) {
        if (input.Property("application.name") == kPacerName)
            continue; // the pacer stays where it is
        const std::string index = std::to_string(input.index);
        for (;;) {
            if (!Pactl({"move-sink-input", index, name}))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (SinkOf(input.index) == name)
                break;
            if (Clock::now() > deadline) {
                error_ = "sink input " + index + " did not move to " + name;
                return false;
            }
        }
    }
    return true;
}

std::optional<unsigned> SoundServer::GraphQuantum()
{
    if (kind_ != Kind::PipeWire)
        return std::nullopt;
    const std::string log = folder_ + "/profiler.log";
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    if (!RunTool({"pw-profiler", "-o", log}, 5.0, 0.6))
        return std::nullopt;
    // One line per graph cycle; its length in microseconds is the quantum
    // over the rate the driver's clock runs at, which is Rate(): the graph
    // rate is pinned to it. Rounding undoes the truncation to whole
    // microseconds (under half a frame at any rate below 500 kHz).
    std::vector<unsigned> quanta;
    for (const DriverCycle& cycle : ReadProfile(log))
        quanta.push_back(unsigned(std::lround(cycle.period * rate_ / 1e6)));
    if (quanta.empty()) {
        error_ = "the profiler saw no graph cycle";
        return std::nullopt;
    }
    std::nth_element(quanta.begin(), quanta.begin() + quanta.size() / 2, quanta.end());
    return quanta[quanta.size() / 2];
}

std::vector<std::map<std::string, std::string>> SoundServer::NodesOf(const std::string& application)
{
    std::vector<std::map<std::string, std::string>> found;
    if (kind_ != Kind::PipeWire)
        return found;
    // An array of objects; a node's properties are in info.props.
    const auto dump = ParseJson(RunTool({"pw-dump"}), error_);
    if (!dump)
        return found;
    for (const QJsonValue& entry : dump->array()) {
        const QJsonObject object = entry.toObject();
        if (object.value("type").toString() != "PipeWire:Interface:Node")
            continue;
        const QJsonObject props = object.value("info").toObject().value("props").toObject();
        if (Text(props.value("application.name")) != application)
            continue;
        std::map<std::string, std::string>& node = found.emplace_back();
        for (auto it = props.begin(); it != props.end(); ++it) {
            const QJsonValue value = it.value();
            node[it.key().toStdString()] = value.isBool() ? (value.toBool() ? "true" : "false") : Text(value);
        }
    }
    return found;
}

long SoundServer::NodeId(const std::string& nodeName)
{
    if (kind_ != Kind::PipeWire)
        return -1;
    const auto dump = ParseJson(RunTool({"pw-dump"}), error_);
    if (!dump)
        return -1;
    for (const QJsonValue& entry : dump->array()) {
        const QJsonObject object = entry.toObject();
        if (object.value("type").toString() == "PipeWire:Interface:Node" &&
            Text(object.value("info").toObject().value("props").toObject().value("node.name")) == nodeName)
            return object.value("id").toInteger(-1);
    }
    return -1;
}

std::vector<SoundServer::Latency> SoundServer::RequestedLatencies(const std::string& application)
{
    std::vector<Latency> found;
    for (auto& node : NodesOf(application)) {
        const std::string& latency = node["node.latency"];
        const std::size_t slash = latency.find('/');
        if (slash == std::string::npos)
            continue;
        Latency requested;
        requested.frames = unsigned(std::strtoul(latency.c_str(), nullptr, 10));
        requested.rate = unsigned(std::strtoul(latency.c_str() + slash + 1, nullptr, 10));
        requested.node = node["node.name"];
        found.push_back(requested);
    }
    return found;
}

bool SoundServer::MoveNodes(const std::string& application, const std::string& sink)
{
    if (kind_ != Kind::PipeWire) {
        error_ = "MoveNodes is a PipeWire operation";
        return false;
    }
    const auto dump = ParseJson(RunTool({"pw-dump"}), error_);
    if (!dump)
        return false;
    bool moved = false;
    for (const QJsonValue& entry : dump->array()) {
        const QJsonObject object = entry.toObject();
        if (object.value("type").toString() != "PipeWire:Interface:Node")
            continue;
        const QJsonObject props = object.value("info").toObject().value("props").toObject();
        if (Text(props.value("application.name")) != application)
            continue;
        const std::string id = std::to_string(object.value("id").toInteger());
        if (!RunTool({"pw-metadata", "-n", "default", id, "target.object", sink}))
            return false;
        moved = true;
    }
    if (!moved)
        error_ = "no stream node of " + application;
    return moved;
}

std::vector<float> SoundServer::RecordGraph(double seconds)
{
    if (kind_ != Kind::PipeWire) {
        error_ = "RecordGraph is a PipeWire operation";
        return {};
    }
    // Raw float32 on stdout, ended by SIGINT as a user's ^C would.
    const auto raw = RunTool({"pw-record", "-P", "{ stream.capture.sink=true }", "--target", kSinkName, "--rate",
                              std::to_string(rate_), "--channels", "2", "--format", "f32", "-"},
                             seconds + 10.0, seconds);
    if (!raw)
        return {};
    std::vector<float> samples(raw->size() / sizeof(float));
    std::memcpy(samples.data(), raw->data(), samples.size() * sizeof(float));
    const std::size_t head = std::min<std::size_t>(samples.size(), 2 * 2048);
    samples.erase(samples.begin(), samples.begin() + long(head));
    if (samples.empty())
        error_ = "pw-record recorded nothing";
    return samples;
}

bool SoundServer::Freeze(std::chrono::milliseconds pause)
{
    // In start order: PulseAudio alone, or the bus, then pipewire.
    const std::size_t daemon = kind_ == Kind::PipeWire ? 1 : 0;
    if (processes_.size() <= daemon || !processes_[daemon].Running()) {
        error_ = "no daemon to freeze";
        return false;
    }
    processes_[daemon].Signal(SIGSTOP);
    std::this_thread::sleep_for(pause);
    processes_[daemon].Signal(SIGCONT);
    return true;
}

bool SoundServer::ForceGraphRate(unsigned rate)
{
    if (kind_ != Kind::PipeWire) {
        error_ = "ForceGraphRate is a PipeWire operation";
        return false;
    }
    return bool(RunTool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)}));
}

} // namespace tessamor::testing
