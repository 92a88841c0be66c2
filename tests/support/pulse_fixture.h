#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tessamor::testing {

// A private PulseAudio daemon with one null sink, for tests and benchmarks
// that need a real sound server. Everything lives in a fresh temporary
// folder (runtime, state, home, socket, log); the daemon is killed and the
// folder removed by Stop()/the destructor.
//
// Start() also points this process's libpulse clients (and the processes
// it starts) at it by setting PULSE_SERVER (and PULSE_COOKIE, so no cookie
// lands in the real home); the destructor puts both back as they were.
//
// While it runs, the daemon object keeps a silent 10 ms playback stream on
// the sink (the "pacer"). A null sink with no low-latency client renders
// in two-second blocks: a client connecting then waits up to two seconds
// for its first audio and underruns on the big first pull. The pacer keeps
// the sink rendering in short blocks, so what a test plays reaches the
// monitor at once and without glitches. It only adds zeros.
//
//     tessamor::testing::PulseDaemon daemon;
//     ASSERT_TRUE(daemon.Start()) << daemon.Error();
//     ... play ...
//     std::vector<float> lr = daemon.Record(1.0); // interleaved L, R
class PulseDaemon {
public:
    static constexpr const char* kSinkName = "tessamor_null";
    static constexpr unsigned kDefaultRate = 96000;

    PulseDaemon();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon (sink: float32 stereo at `rate`) and returns once
    // its monitor delivers audio: a fresh null sink renders nothing for
    // about two seconds, and a test must not play into that. False, with
    // Error() set, if it could not. Blocks up to `timeoutSeconds`.
    bool Start(unsigned rate = kDefaultRate, double timeoutSeconds = 15.0);
    // Kills the daemon (SIGTERM, then SIGKILL after 2 s). The folder stays
    // for a later Start()/Restart(), so the server address stays valid.
    void Stop();
    // Stop() then Start() at the same address and rate: the server going
    // away and coming back.
    bool Restart(double timeoutSeconds = 15.0);
    bool Running() const { return pid_ > 0; }

    // "unix:<folder>/native", what PULSE_SERVER is set to.
    std::string ServerAddress() const;
    unsigned Rate() const { return rate_; }
    std::string MonitorName() const { return std::string(kSinkName) + ".monitor"; }
    const std::string& Folder() const { return folder_; }
    const std::string& Error() const { return error_; }
    // The daemon's own log (its stderr), for failure messages.
    std::string Log() const;

    // Records `seconds` of what the sink plays, from its monitor, as
    // interleaved stereo float32 at Rate(). Empty (and Error() set) on
    // failure. Recording starts when this is called.
    std::vector<float> Record(double seconds);
    // The same from another sink's monitor ("<sink>.monitor"), at `rate`.
    std::vector<float> RecordMonitor(const std::string& monitor, unsigned rate, double seconds);

private:
    bool WaitForMonitor(double timeoutSeconds);
    void StartPacer();
    void StopPacer();

    std::string folder_;
    std::string error_;
    unsigned rate_ = kDefaultRate;
    pid_t pid_ = -1;
    bool savedEnvironment_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> previousEnvironment_;
    std::atomic<bool> pacing_{false};
    std::thread pacer_;
};

} // namespace tessamor::testing
