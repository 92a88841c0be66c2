#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/pulse/PulseOperation.h"

struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_server_info;
struct pa_sink_info;

namespace platform {

// The sound server, apart from any stream played on it: libpulse's
// threaded mainloop (whose thread is the audio thread), the context and
// its connection (made again when its owner asks: the owner's policy
// decides when), and what the server says about itself and its sinks. Its owner plays
// on the context and hears back through Owner.
//
// Threads: Start, Stop and the destructor belong to the owner's thread
// (the UI thread), and so do Lock, Unlock and Wait. Everything else runs
// on the mainloop thread, or on the owner's thread holding the lock.
class PulseConnection {
public:
    // Who connects, as mixers show it and role-based policies see it.
    struct Client {
        std::string server; // empty: libpulse's default (PULSE_SERVER, ...)
        std::string applicationName;
        std::string applicationId;   // the desktop entry's id
        std::string applicationIcon; // the icon's name in the icon theme
        // The sink the user chose (PULSE_SINK), whose rate is asked for
        // with the server's; empty: the default's.
        std::string sink;
    };

    // What the connection tells its owner: on the mainloop thread, with
    // the lock held.
    class Owner {
    public:
        // A server answered; it is asked about itself next.
        virtual void ConnectionReady() = 0;
        // What a stream should play at: the rate of the sink the user
        // chose, else of the default sink (else the server's default rate;
        // 0 if none is known), on the server that calls itself `name`.
        virtual void ServerKnown(std::string_view name, std::uint32_t rate) = 0;
        // The context, a request on it, or (through Fail) the owner's
        // stream failed; the owner connects again when it sees fit, and
        // lets go of what it made on the context first. False (the owner
        // is closing): nothing is said on stderr.
        virtual bool ConnectionLost() = 0;
        // The sink the owner's stream plays on, whose changes are watched;
        // PA_INVALID_INDEX while no stream is ready (or when none is
        // wanted any more).
        virtual std::uint32_t PlayingSink() const = 0;
        // What the server says of that sink, asked by CheckSink or after
        // the sink changed. It may have been moved from meanwhile.
        virtual void SinkKnown(std::uint32_t index, std::uint32_t rate, const char* name) = 0;
        // The server's default sink is now `name`, at `rate`: after it
        // changed, or when asked for (AskDefault).
        virtual void DefaultSinkKnown(const std::string& name, std::uint32_t rate) = 0;
        // The sink the owner's stream plays on went away.
        virtual void PlayingSinkGone() = 0;

    protected:
        ~Owner() = default;
    };

    PulseConnection(Owner& owner, Client client);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Starts the mainloop's thread; false (and one line on stderr) if it
    // cannot be. Nothing connects yet.
    bool Start();
    bool Started() const noexcept { return mainloop_ != nullptr; }
    // After Close, with the lock released: ends the mainloop's thread.
    // The mainloop itself stays until the destructor, so that timers the
    // owner still holds can be freed.
    void Stop();

    void Lock();
    void Unlock();
    // With the lock: releases it until Signal, then takes it again.
    void Wait();
    void Signal();

    pa_mainloop_api* Api() const;
    pa_context* Context() const noexcept { return context_.get(); }
    // libpulse's error code for the context's last failure, and its text.
    int ErrorCode() const;
    const char* ErrorText() const;
    // The server's default sink's name, as last told; empty if none.
    const std::string& DefaultSink() const noexcept { return defaultSink_; }
    // The sink the user chose (Client::sink) if the server has it, else
    // empty: as the server last told.
    const std::string& ChosenSink() const noexcept { return chosenSink_; }
    // The server's default rate, as last told; 0 before.
    std::uint32_t ServerRate() const noexcept { return serverRate_; }
    // Whether the default sink, as last told, has more channels than the
    // front pair and those come first: a stereo stream mapped there by
    // index lands on the front pair alone.
    bool DefaultSinkLeadsWithFrontPair() const noexcept { return frontPairLeads_; }

    // With the lock (or on the mainloop thread). Lets go of the context
    // there was, if any, and makes a new one: not from inside one of its
    // callbacks.
    void Connect();
    // Something on the server failed (the owner's stream, say): tells the
    // owner and says so on stderr the first time. The one failing may be
    // inside its own callback, so it is let go later (Connect, Close).
    void Fail(const char* reason);
    // The owner's stream became ready or was moved: asks about the sink it
    // plays on now (PlayingSink), whose rate may differ from the stream's.
    void CheckSink();
    // Asks which sink is the default now; the owner hears of it through
    // DefaultSinkKnown, whether or not it changed.
    void AskDefault();
    // Lets the server go for good: no callback reaches the owner after
    // this. The owner's streams must be gone first.
    void Close();

private:
    struct MainloopDeleter { void operator()(pa_threaded_mainloop* p) const noexcept; };
    struct ContextDeleter { void operator()(pa_context* p) const noexcept; };

    void OnContextState();
    void OnServerInfo(const pa_server_info* info);
    void OnDefaultSinkInfo(const pa_sink_info* info, int eol);
    void OnSubscription(int facility, int type, std::uint32_t index);
    // Asks for the server's default sink's name (DefaultSink), and then,
    // if it changed or `report`, for its rate, for the owner.
    void AskDefaultSink(bool report);
    void OnDefaultChanged(const pa_server_info* info, bool report);
    void OnNewDefaultInfo(const pa_sink_info* info, int eol);
    void OnSinkInfo(const pa_sink_info* info, int eol);
    void TearDown();

    Owner& owner_;
    const Client client_;

    // Made by Start and freed by the destructor, on the owner's thread.
    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_;
    // Everything below: the mainloop thread (the owner's thread only with
    // the lock held).
    std::unique_ptr<pa_context, ContextDeleter> context_;
    PulseOperation subscription_;
    PulseOperation serverInfo_;       // the server, asked once connected
    PulseOperation defaultSinkInfo_;  // its default sink, asked next
    PulseOperation defaultSinkQuery_; // the default, asked again when the server changed
    PulseOperation newDefaultInfo_;   // ... and the new default's rate
    bool reportDefault_ = false;      // the owner asked to hear the default
    std::uint32_t newDefaultRate_ = 0; // defaultSink_'s rate, while asked
    PulseOperation sinkQuery_;        // the sink the owner plays on
    bool sinkRecheck_ = false;        // that sink may have changed while asking
    std::string serverName_;
    std::uint32_t serverRate_ = 0;    // the server's default rate
    std::uint32_t sinkRate_ = 0;      // the default sink's rate, once known
    std::string defaultSink_;         // the server's default sink, as last told
    bool frontPairLeads_ = false;     // ... and its layout (DefaultSinkLeadsWithFrontPair)
    std::string chosenSink_;          // the user's, if the server has it
    bool reported_ = false;           // the one stderr line was printed
};

} // namespace platform
