#include "platform/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace platform {
void PulseConnection::MainloopDeleter::operator()(pa_threaded_mainloop* p) const noexcept
{
    pa_threaded_mainloop_free(p);
}

void PulseConnection::ContextDeleter::operator()(pa_context* p) const noexcept
{
    pa_context_unref(p);
}

PulseConnection::PulseConnection(Owner& owner, Client client) : owner_(owner), client_(std::move(client)) {}

PulseConnection::~PulseConnection()
{
    // Null when Start was not called or failed; there is then no lock to take and nothing to
    // close.
    if (!mainloop_)
        return;
    // The owner normally closed and stopped already, its own things first.
    Lock();
    Close();
    Unlock();
    // Comes after Unlock because stopping joins the loop thread, which needs the lock to finish;
    // holding it here would deadlock.
    Stop();
}

bool PulseConnection::Start()
{
    mainloop_.reset(pa_threaded_mainloop_new());
    if (mainloop_) {
        // The audio thread, as profilers and debuggers list it.
        pa_threaded_mainloop_set_name(mainloop_.get(), "tessamor-audio");
    }
    if (!mainloop_ || pa_threaded_mainloop_start(mainloop_.get()) < 0) {
        mainloop_.reset();
        std::fprintf(stderr, "tessamor: no sound server: cannot start the PulseAudio mainloop\n");
        return false;
    }
    return true;
}

void PulseConnection::Stop()
{
    if (mainloop_)
        pa_threaded_mainloop_stop(mainloop_.get());
}

void PulseConnection::Lock()
{
    pa_threaded_mainloop_lock(mainloop_.get());
}

void PulseConnection::Unlock()
{
    pa_threaded_mainloop_unlock(mainloop_.get());
}

// Call with the lock held: it is released during the sleep and held again on return. A wake-up may
// be for something else, so callers test their condition again.
void PulseConnection::Wait()
{
    pa_threaded_mainloop_wait(mainloop_.get());
}

void PulseConnection::Signal()
{
    // The 0 means the signalling thread does not wait for the woken one to accept.
    pa_threaded_mainloop_signal(mainloop_.get(), 0);
}

pa_mainloop_api* PulseConnection::Api() const
{
    return pa_threaded_mainloop_get_api(mainloop_.get());
}

int PulseConnection::ErrorCode() const
{
    // Without a context the code is 0, PA_OK, so ErrorText can be called at any time.
    return context_ ? pa_context_errno(context_.get()) : 0;
}

const char* PulseConnection::ErrorText() const
{
    return pa_strerror(ErrorCode());
}

void PulseConnection::Connect()
{
    TearDown();
    // Who we are, for mixers (name and icon) and role-based policies.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, client_.applicationName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, client_.applicationId.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, client_.applicationIcon.c_str());
    context_.reset(pa_context_new_with_proplist(Api(), client_.applicationName.c_str(), props));
    pa_proplist_free(props);
    if (!context_) {
        Fail("cannot create a PulseAudio context");
        return;
    }
    pa_context_set_state_callback(
        context_.get(), [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->OnContextState(); },
        this);
    const char* server = client_.server.empty() ? nullptr : client_.server.c_str();
    if (pa_context_connect(context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        Fail(ErrorText());
}

void PulseConnection::Fail(const char* reason)
{
    if (!owner_.ConnectionLost() || reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "tessamor: no sound server: %s\n", reason);
}

void PulseConnection::Close()
{
    TearDown();
}

void PulseConnection::TearDown()
{
    // Disconnecting cancels them too; these are ours to let go of.
    subscription_.Cancel();
    serverInfo_.Cancel();
    defaultSinkInfo_.Cancel();
    defaultSinkQuery_.Cancel();
    newDefaultInfo_.Cancel();
    reportDefault_ = false;
    sinkQuery_.Cancel();
    sinkRecheck_ = false;
    if (context_) {
        // Disconnecting moves the context to TERMINATED. With the callback still set, that would
        // reach Fail and count as a lost connection.
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
            pa_context_disconnect(context_.get());
        context_.reset();
    }
}

void PulseConnection::OnContextState()
{
    switch (pa_context_get_state(context_.get())) {
    case PA_CONTEXT_READY:
        owner_.ConnectionReady();
        // 0 stands for "not known yet", so a rate from an earlier connection cannot pass for this
        // server's.
        serverRate_ = 0;
        sinkRate_ = 0;
        pa_context_set_subscribe_callback(
            context_.get(),
            [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
                static_cast<PulseConnection*>(self)->OnSubscription(
                    event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK, event & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index);
            },
            this);
        // Subscribed before the first query, so a change made after that query's answer still
        // brings an event.
        subscription_ = PulseOperation(pa_context_subscribe(
            context_.get(), pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
            nullptr));
        serverInfo_ = PulseOperation(pa_context_get_server_info(
            context_.get(),
            [](pa_context*, const pa_server_info* info, void* self) {
                static_cast<PulseConnection*>(self)->OnServerInfo(info);
            },
            this));
        if (!serverInfo_)
            Fail(ErrorText());
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        Fail(ErrorText());
        break;
    default:
        break;
    }
}

namespace {

// The default sink's name as a server gives it, or empty when it names
// none. PipeWire's pulse server answers with the placeholder
// "@DEFAULT_SINK@" while its session manager has no default, which no
// sink is called and no question about a sink can be asked with.
std::string SinkName(const char* name)
{
    if (name == nullptr || std::strcmp(name, "@DEFAULT_SINK@") == 0)
        return {};
    return name;
}

bool LeadsWithFrontPair(const pa_channel_map& map)
{
    return map.channels > 2 && map.map[0] == PA_CHANNEL_POSITION_FRONT_LEFT &&
           map.map[1] == PA_CHANNEL_POSITION_FRONT_RIGHT;
}

} // namespace

void PulseConnection::OnServerInfo(const pa_server_info* info)
{
    serverInfo_.Answered();
    if (info == nullptr) {
        Fail("no server information");
        return;
    }
    serverRate_ = info->sample_spec.rate;
    chosenSink_.clear();
    serverName_ = info->server_name != nullptr ? info->server_name : "";
    defaultSink_ = SinkName(info->default_sink_name);
    const std::string& sink = client_.sink.empty() ? defaultSink_ : client_.sink;
    if (!sink.empty()) {
        defaultSinkInfo_ = PulseOperation(pa_context_get_sink_info_by_name(
            context_.get(), sink.c_str(),
            [](pa_context*, const pa_sink_info* sink, int eol, void* self) {
                static_cast<PulseConnection*>(self)->OnDefaultSinkInfo(sink, eol);
            },
            this));
        if (defaultSinkInfo_)
            return;
    }
    owner_.ServerKnown(serverName_, serverRate_);
}

void PulseConnection::OnDefaultSinkInfo(const pa_sink_info* info, int eol)
{
    if (info != nullptr && eol == 0) {
        sinkRate_ = info->sample_spec.rate;
        frontPairLeads_ = LeadsWithFrontPair(info->channel_map);
        chosenSink_ = client_.sink;
        return;
    }
    // The end of the list (or an error: the default sink vanished meanwhile).
    defaultSinkInfo_.Answered();
    owner_.ServerKnown(serverName_, sinkRate_ != 0 ? sinkRate_ : serverRate_);
}

void PulseConnection::OnSubscription(int facility, int type, std::uint32_t index)
{
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The default sink may have changed: the owner's stream is its own
        // to move (the server would cut it mid-wave), so the owner hears.
        AskDefaultSink(false);
        return;
    }
    // PA_INVALID_INDEX is tested on its own because PlayingSink can return it too, and the two
    // would compare equal.
    if (facility != PA_SUBSCRIPTION_EVENT_SINK || index == PA_INVALID_INDEX || index != owner_.PlayingSink())
        return;
    if (type == PA_SUBSCRIPTION_EVENT_CHANGE)
        CheckSink(); // its rate may have changed
    else if (type == PA_SUBSCRIPTION_EVENT_REMOVE)
        owner_.PlayingSinkGone();
}

void PulseConnection::AskDefault()
{
    AskDefaultSink(true);
}

void PulseConnection::AskDefaultSink(bool report)
{
    if (!context_)
        return;
    // The flag only gathers here. If AskDefault comes while an event's query runs, no second query
    // starts, but the answer under way finds true, resets it and reports even an unchanged
    // default.
    reportDefault_ = reportDefault_ || report;
    // A question under way is answered after whatever changed before this
    // one: its answer is as current. Asked again, the answers would race.
    if (defaultSinkQuery_)
        return;
    defaultSinkQuery_ = PulseOperation(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            connection->defaultSinkQuery_.Answered();
            connection->OnDefaultChanged(info, std::exchange(connection->reportDefault_, false));
        },
        this));
}

void PulseConnection::OnDefaultChanged(const pa_server_info* info, bool report)
{
    if (info == nullptr)
        return;
    const std::string name = SinkName(info->default_sink_name);
    if (name.empty()) {
        // None named: one that comes is announced as the default, and a
        // player that lost its stream meanwhile lets the server choose.
        defaultSink_.clear();
        return;
    }
    if (name == defaultSink_ && !report && !newDefaultInfo_)
        return;
    defaultSink_ = name;
    newDefaultRate_ = 0;
    newDefaultInfo_ = PulseOperation(pa_context_get_sink_info_by_name(
        context_.get(), name.c_str(),
        [](pa_context*, const pa_sink_info* sink, int eol, void* self) {
            static_cast<PulseConnection*>(self)->OnNewDefaultInfo(sink, eol);
        },
        this));
}

void PulseConnection::OnNewDefaultInfo(const pa_sink_info* info, int eol)
{
    if (info != nullptr && eol == 0) {
        newDefaultRate_ = info->sample_spec.rate;
        frontPairLeads_ = LeadsWithFrontPair(info->channel_map);
        return;
    }
    newDefaultInfo_.Answered();
    // Gone again before it was asked about: its successor is announced.
    // (A newer default's question replaced this one's, so the answer is
    // always about defaultSink_.)
    if (newDefaultRate_ != 0)
        owner_.DefaultSinkKnown(defaultSink_, newDefaultRate_);
}

// At most one query runs at a time. Three changes during one query set sinkRecheck_ three times
// but lead to just one more query, which asks PlayingSink anew and so follows the owner to another
// sink.
void PulseConnection::CheckSink()
{
    const std::uint32_t index = owner_.PlayingSink();
    if (index == PA_INVALID_INDEX)
        return;
    if (sinkQuery_) {
        sinkRecheck_ = true; // the answer under way may be of the sink before
        return;
    }
    sinkQuery_ = PulseOperation(pa_context_get_sink_info_by_index(
        context_.get(), index,
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
            static_cast<PulseConnection*>(self)->OnSinkInfo(info, eol);
        },
        this));
}

void PulseConnection::OnSinkInfo(const pa_sink_info* info, int eol)
{
    if (eol != 0) {
        // Must precede CheckSink, which would otherwise take this query as still running and only
        // set the flag again.
        sinkQuery_.Answered();
        // A change that came while this query was under way is looked at
        // now; the query itself is cheap.
        if (sinkRecheck_) {
            sinkRecheck_ = false;
            CheckSink();
        }
        return;
    }
    // The index is passed along because the owner may have changed sinks since the question was
    // asked.
    if (info != nullptr)
        owner_.SinkKnown(info->index, info->sample_spec.rate, info->name != nullptr ? info->name : "");
}

} // namespace platform
