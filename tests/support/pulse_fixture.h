#pragma once
#include "tests/support/Process.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessamor::testing {

// A private sound server with one null sink, for tests and benchmarks that
// need a real one: PulseAudio, or PipeWire with its pulse server, chosen
// per process by TESSAMOR_SOUND_SERVER ("pulseaudio", the default, or
// "pipewire"). Either way a libpulse client reaches it at ServerAddress(),
// and the interface is the same; on PipeWire a native client reaches the
// daemon at PipeWireRemote() too. Everything lives in a
// fresh temporary folder (runtime, state, home, config, sockets, logs); the
// processes are killed and the folder removed by Stop()/the destructor.
//
// Start() also points this process's libpulse clients (and the processes
// it starts) at it by setting PULSE_SERVER (and PULSE_COOKIE, so no cookie
// lands in the real home); the destructor puts both back as they were.
//
// PulseAudio: one daemon. While it runs, the fixture keeps a silent 10 ms
// playback stream on the sink (the "pacer"). A null sink with no
// low-latency client renders in two-second blocks: a client connecting
// then waits up to two seconds for its first audio and underruns on the
// big first pull. The pacer keeps the sink rendering in short blocks, so
// what a test plays reaches the monitor at once and without glitches. It
// only adds zeros.
//
// PipeWire: a private D-Bus session bus, pipewire, wireplumber (no device
// monitors, so no real hardware is touched) and pipewire-pulse, without
// real-time scheduling. The graph clock is pinned to the sink's rate, and
// the null sink drives the graph on its own timer, so no pacer is needed;
// one would also set the graph quantum itself and hide what the program's
// stream asks for. For timing measurements on PipeWire: a monitor
// recording is early by one graph quantum (the monitor sees a cycle's
// audio as the cycle starts), and a cycle that misses its deadline drops a
// whole quantum from the recording rather than a few samples.
//
//     tessamor::testing::SoundServer server;
//     ASSERT_TRUE(server.Start()) << server.Error();
//     ... play ...
//     std::vector<float> lr = server.Record(1.0); // interleaved L, R
class SoundServer {
public:
    enum class Kind { PulseAudio, PipeWire };

    static constexpr const char* kSinkName = "tessamor_null";
    static constexpr unsigned kDefaultRate = 96000;

    // What TESSAMOR_SOUND_SERVER asks for (PulseAudio if unset or unknown).
    static Kind KindFromEnvironment();

    SoundServer();
    explicit SoundServer(Kind kind);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    Kind GetKind() const { return kind_; }
    bool IsPipeWire() const { return kind_ == Kind::PipeWire; }
    // "pulseaudio" or "pipewire", for messages.
    const char* ServerName() const;

    // Starts the server (sink: float32 stereo at `rate`, the default sink)
    // and returns once its monitor delivers audio: a fresh PulseAudio null
    // sink renders nothing for about two seconds, and a test must not play
    // into that. False, with Error() set, if it could not. Blocks up to
    // `timeoutSeconds`.
    bool Start(unsigned rate = kDefaultRate, double timeoutSeconds = 15.0);
    // Before Start: PulseAudio's sink never rewinds (as one without timer
    // scheduling, or a Bluetooth one, cannot), so audio a client replaces
    // after the sink rendered it is lost there rather than hidden by a
    // rewind. PipeWire's pulse server never rewinds anyway.
    void DisableRewinds() { rewinds_ = false; }
    // Kills the server's processes (SIGTERM, then SIGKILL after 2 s). The
    // folder stays for a later Start()/Restart(), so the server address
    // stays valid. Sinks added with AddSink() are gone with it.
    void Stop();
    // Stop() then Start() at the same address and rate: the server going
    // away and coming back.
    bool Restart(double timeoutSeconds = 15.0);
    bool Running() const { return !processes_.empty(); }
    // Stops (SIGSTOP) or continues (SIGCONT) every process of the server:
    // a machine that stalled it.
    void Freeze(bool frozen);

    // "unix:<folder>/native", what PULSE_SERVER is set to.
    std::string ServerAddress() const;
    // PipeWire: the daemon's own socket, for a native client's remote
    // name (PipeWire takes a name starting with '/' as a path).
    std::string PipeWireRemote() const { return folder_ + "/pipewire-0"; }
    // What the program needs in its environment, besides PULSE_SERVER, to
    // play here the way it does on a desktop running this server: on
    // PipeWire, the native player on this daemon (a PULSE_SERVER set by
    // hand would otherwise keep the PulseAudio player). Nothing on
    // PulseAudio.
    std::vector<std::string> ProgramEnvironment() const
    {
        if (kind_ != Kind::PipeWire)
            return {};
        return {"TESSAMOR_AUDIO=pipewire", "PIPEWIRE_REMOTE=" + PipeWireRemote()};
    }
    unsigned Rate() const { return rate_; }
    std::string MonitorName() const { return std::string(kSinkName) + ".monitor"; }
    const std::string& Folder() const { return folder_; }
    const std::string& Error() const { return error_; }
    // The server's own logs (their stderr), for failure messages.
    std::string Log() const;

    // Records `seconds` of what the sink plays, from its monitor, as
    // interleaved stereo float32 at Rate(). Empty (and Error() set) on
    // failure. Recording starts when this is called (on PipeWire 2048
    // frames later: a new recording there may open with a quantum of
    // silence the sink never played, and that much is dropped).
    std::vector<float> Record(double seconds);
    // PipeWire only: the same, by a native stream in the graph (pw-record
    // on the sink's monitor), which takes each cycle's quantum as the sink
    // mixed it, so a quantum the sink played without a stream shows as
    // the silence it was. The pulse server's recording is no judge across
    // a daemon's stall: catching up, it leaves holes of its own (seen: 25
    // of 512 to 3585 frames in the second after one) wherever its buffer
    // fell behind, none of them the sink's. Starts when this is called;
    // its first 2048 frames are dropped, as Record's.
    std::vector<float> RecordGraph(double seconds);
    // The same from another sink's monitor, at `rate` (0: Rate()).
    // `ended`: where to say that the sink went during the recording, which
    // then returns what it played before; without it, that is a failure.
    std::vector<float> RecordSink(const std::string& sink, double seconds, unsigned rate = 0,
                                  bool* ended = nullptr);
    // `seconds` of sink `sink`'s monitor at Rate() in the sink's own
    // layout `channelMap` (as given to AddSink), interleaved: one float per
    // channel of the map, in its order, nothing remixed.
    std::vector<float> RecordLayout(const std::string& sink, const std::string& channelMap, double seconds);
    // Whether a recording made by Record() and its kin has its stream on
    // the server now: a test that must hear what comes next waits for it,
    // since starting the recorder takes longer the busier the machine is.
    bool Recording();
    // PipeWire: graph cycles that ran late during recordings so far (the
    // machine stalled: without real-time scheduling a cycle can miss its
    // deadline, and a whole quantum is then lost from what the sink plays,
    // without the stream being told of an underflow). Counted by running
    // pw-profiler across each recording of 50 ms or more (from a few tens
    // of milliseconds into it: the profiler is not waited for). A test that
    // re-records when the player underflows should do so when this grows
    // too. Always 0 on PulseAudio, whose null sink catches up instead.
    std::uint64_t LateCycles() const { return lateCycles_.load(); }
    // Whether a recording (interleaved stereo) has a hole: a run of at
    // least `frames` frames of exact silence between sound. With
    // LateCycles() grown across it, that is a quantum the graph lost. (Not
    // every late cycle loses one, so a test should look for both.)
    static bool HasHole(const std::vector<float>& recorded, std::size_t frames = 64);
    // Both: whether a late graph cycle lost a quantum of `recorded`, a
    // recording made since LateCycles() was `lateBefore`.
    bool LostQuantum(std::uint64_t lateBefore, const std::vector<float>& recorded) const
    {
        return LateCycles() != lateBefore && HasHole(recorded);
    }

    // Another float32 stereo null sink, `name` at `rate`, while running
    // (module-null-sink on both servers). On PipeWire it is a graph driver
    // of its own, so a stream moved there runs in another graph; the
    // allowed rates stay pinned to Rate(), the sink keeps `rate` (pactl
    // lists it so) and what crosses between the two is converted. On
    // PulseAudio the null sink instead follows a stream's rate family when
    // one moves there idle: a 44.1 kHz sink becomes 48 kHz under a 96 kHz
    // stream. RecordSink() at `rate` works either way (the server
    // converts).
    // `channelMap`, in pactl's spelling ("mono", "front-left,front-right,
    // rear-left,rear-right,front-center,lfe"), gives it another layout
    // than stereo.
    bool AddSink(const std::string& name, unsigned rate, const std::string& channelMap = {});
    // Unloads the module that made sink `name` (kSinkName too: on both
    // servers it is a module-null-sink of the pulse server).
    bool RemoveSink(const std::string& name);
    // Moves every playback stream (except the pacer) to sink `name`, as a
    // user would in a mixer; false if one could not be moved.
    bool MoveStreams(const std::string& name);
    // Makes `name` the default sink.
    bool SetDefaultSink(const std::string& name);
    // Runs pactl with `arguments` against this server; its output, or
    // nullopt (Error() set) if it failed.
    std::optional<std::string> Pactl(const std::vector<std::string>& arguments);

    // The server's state as pactl reports it. Each call asks the server
    // anew; on failure the list is empty and Error() set.
    struct Sink {
        long index = -1;
        std::string name;
        unsigned rate = 0;     // in its sample format
        long ownerModule = -1; // the module that made it, -1 if none
    };
    std::vector<Sink> Sinks();
    // A playback stream.
    struct SinkInput {
        long index = -1;
        std::string sink; // the name of the sink it plays on; empty if none
        std::map<std::string, std::string> properties; // application.name, media.name, ...
        std::string Property(const std::string& key) const;
    };
    std::vector<SinkInput> SinkInputs();
    // The index of the sink input (playback stream) of the client named
    // `application` (its application.name), or -1; the latest if several.
    long SinkInputOf(const std::string& application);
    // The name of the sink that sink input `index` plays on; empty if there
    // is no such sink input.
    std::string SinkOf(long index);
    // The default sink's name; empty if unknown.
    std::string DefaultSink();
    // The sinks and sink inputs, one per line, for failure messages.
    std::string Describe();
    // PulseAudio: a silent low-latency client (pacat) on sink `name` at
    // `rate` until Stop(), like the pacer on the fixture's own sink: an
    // added sink then renders in short blocks too, so its monitor delivers
    // at once, and keeps its rate (an idle PulseAudio null sink takes the
    // rate family of the first stream that comes). Returns once the
    // client's stream is there. Nothing on PipeWire, where the pacer is
    // not needed either.
    bool PaceSink(const std::string& name, unsigned rate);

    // PipeWire only (nullopt elsewhere or if unknown): the quantum, in
    // frames at Rate(), that the graph runs at with the clients of the
    // moment, as pw-profiler reports it over about half a second (the
    // median). pw-profiler follows the first graph it sees: with streams on
    // one sink only, that sink's. Takes about a second.
    std::optional<unsigned> GraphQuantum();
    // PipeWire only: what the stream nodes of application `application`
    // (its application.name) asked for as node.latency, "num/denom": in
    // frames at the rate `denom`. One entry per stream node.
    struct Latency {
        unsigned frames = 0;
        unsigned rate = 0;
        std::string node; // node.name
    };
    std::vector<Latency> RequestedLatencies(const std::string& application);
    // PipeWire only: the properties of each node of application
    // `application` (its application.name), as pw-dump shows them (values
    // that are not strings in their JSON form).
    std::vector<std::map<std::string, std::string>> NodesOf(const std::string& application);
    // PipeWire only: the global id (what pw-cli and wpctl show) of the
    // node named `nodeName`, or -1.
    long NodeId(const std::string& nodeName);
    // PulseAudio: stops the fixture's pacer (false) or starts it again
    // (true), for a measurement of what a client alone costs the server.
    // Nothing on PipeWire.
    void Pace(bool on);
    // PipeWire only: moves the stream nodes of `application` to sink
    // `sink` as a native mixer does, by setting their target.object in
    // the "default" metadata (the pulse server refuses to move a stream
    // that asked not to be reconnected).
    bool MoveNodes(const std::string& application, const std::string& sink);
    // Stops the daemon that runs the graph (pipewire; PulseAudio's own
    // daemon) with SIGSTOP for `pause`, then lets it go on with SIGCONT,
    // as a stalled machine would: its clients stay connected. Returns once
    // it goes on; false if there is no such daemon.
    bool Freeze(std::chrono::milliseconds pause);
    // PipeWire only: forces the graph's clock to `rate` (0: lets it go
    // back to the configured rate), as clock.force-rate in the "settings"
    // metadata does.
    bool ForceGraphRate(unsigned rate);

private:
    bool StartPulseAudio(double timeoutSeconds);
    std::vector<float> RecordMonitor(const std::string& sink, double seconds, unsigned rate, bool* ended,
                                     const std::string& channelMap);
    bool rewinds_ = true;
    bool StartPipeWire(double timeoutSeconds);
    bool WriteConfiguration();
    bool Spawn(const std::vector<std::string>& args, const std::string& logName);
    bool WaitForSocket(const std::string& path, const char* what, double timeoutSeconds);
    bool WaitForMonitor(double timeoutSeconds);
    bool WaitForDefaultSink(double timeoutSeconds);
    // Runs a tool with the server's environment and returns its stdout, or
    // nullopt if it failed; `interruptAfter` > 0 ends it with SIGINT then.
    std::optional<std::string> RunTool(const std::vector<std::string>& args, double timeoutSeconds = 10.0,
                                       double interruptAfter = 0.0);
    std::optional<std::vector<Sink>> ReadSinks();
    std::optional<std::vector<SinkInput>> ReadSinkInputs();
    std::vector<std::string> Environment() const;
    // Environment() for the server's clients: pointed at it.
    std::vector<std::string> ClientEnvironment() const;
    void StartPacer();
    void StopPacer();

    Kind kind_;
    std::string folder_;
    std::string error_;
    unsigned rate_ = kDefaultRate;
    std::vector<testsupport::Process> processes_; // in start order; stopped in reverse
    std::vector<testsupport::Process> clients_;   // stopped before the servers
    std::vector<std::string> logs_;
    bool savedEnvironment_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> previousEnvironment_;
    std::atomic<bool> pacing_{false};
    std::atomic<std::uint64_t> lateCycles_{0};
    std::atomic<unsigned> profiles_{0};
    std::thread pacer_;
};

// The name the tests have always used.
using PulseDaemon = SoundServer;

} // namespace tessamor::testing
