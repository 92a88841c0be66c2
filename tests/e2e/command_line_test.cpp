// The real program asked only what it is (--help, --version): it answers
// on stdout and exits at once, with or without a display, and says nothing
// to a sound server; any other argument still starts the window.
#include "../support/X11Session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A socket where a sound server's would be. Nobody answers there, but a
// client's connect() succeeds and waits in the backlog, so whether the
// program tried is seen afterwards.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path)
            throw std::runtime_error("cannot make a socket at " + path);
        path.copy(address.sun_path, path.size());
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen at " + path);
    }
    ~ListeningSocket()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    bool Contacted()
    {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0)
            return false;
        close(client);
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A runtime folder whose PipeWire and PulseAudio sockets are ours: the
// places a client looks for its server when nothing names another one.
class FakeSoundServers {
public:
    FakeSoundServers()
    {
        char name[] = "/tmp/tessamor-cli.XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("cannot make a folder");
        folder_ = name;
        std::filesystem::create_directory(folder_ + "/pulse");
        pipewire_.emplace(folder_ + "/pipewire-0");
        pulse_.emplace(folder_ + "/pulse/native");
    }
    ~FakeSoundServers()
    {
        pipewire_.reset();
        pulse_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& Folder() const { return folder_; }
    bool Contacted() { return pipewire_->Contacted() | pulse_->Contacted(); }

    // Ours, with no sound server, display or Qt platform named, so that
    // the runtime folder's sockets are where the program would go.
    std::vector<std::string> Environment(const std::string& display) const
    {
        std::vector<std::string> set = {"XDG_RUNTIME_DIR=" + folder_, "PIPEWIRE_RUNTIME_DIR=" + folder_,
                                        "HOME=" + folder_, "LC_ALL=C.UTF-8"};
        std::vector<std::string> unset = {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PULSE_RUNTIME_PATH", "TESSAMOR_AUDIO",
                                          "TESSAMOR_SOUND_LOG", "WAYLAND_DISPLAY"};
        if (display.empty()) {
            unset.insert(unset.end(), {"DISPLAY", "QT_QPA_PLATFORM"});
        } else {
            set.push_back("DISPLAY=" + display);
            set.push_back("QT_QPA_PLATFORM=xcb");
        }
        return testsupport::Environment(set, unset);
    }

private:
    std::string folder_;
    std::optional<ListeningSocket> pipewire_, pulse_;
};

struct Answer {
    std::optional<int> status; // nullopt: still running after 10 s
    bool signalled = false;
    std::string out, err;
    double seconds = 0;
};

Answer Ask(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           const std::string& folder)
{
    testsupport::Process::Options options;
    options.environment = environment;
    options.out = testsupport::Process::Stream::File;
    options.outFile = folder + "/stdout";
    options.err = testsupport::Process::Stream::Capture;
    std::vector<std::string> argv = {TESSAMOR_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Answer answer;
    const auto start = Clock::now();
    testsupport::Process program(argv, options);
    answer.status = program.Wait(10s);
    answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    answer.signalled = program.Signalled();
    answer.err = program.Captured();
    std::ifstream file(options.outFile, std::ios::binary);
    answer.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return answer;
}

struct InformationRow {
    const char* name;
    std::vector<std::string> arguments;
    bool display;  // an X server is there (a window would appear on it)
    bool version;  // --version's answer, else --help's
};

void PrintTo(const InformationRow& row, std::ostream* out)
{
    *out << row.name;
}

class AskedWhatItIs : public testing::TestWithParam<InformationRow> {};

TEST_P(AskedWhatItIs, AnswersOnStdoutAndExitsAtOnceWithoutSound)
{
    const InformationRow& row = GetParam();
    FakeSoundServers servers;
    std::optional<testsupport::Xvfb> xvfb;
    if (row.display)
        xvfb.emplace();
    const Answer answer = Ask(row.arguments, servers.Environment(xvfb ? xvfb->Display() : ""), servers.Folder());

    // A program that went on to start would still run on a display (its
    // window open) and fail without one ("cannot open the display").
    ASSERT_TRUE(answer.status) << "still running after 10 s";
    EXPECT_FALSE(answer.signalled) << answer.err;
    EXPECT_EQ(*answer.status, 0) << answer.err;
    EXPECT_LT(answer.seconds, 5.0);
    EXPECT_EQ(answer.err, "");
    EXPECT_FALSE(servers.Contacted()) << "a sound server was contacted";
    if (row.version) {
        EXPECT_EQ(answer.out, "tessamor " TESSAMOR_VERSION "\n");
    } else {
        EXPECT_EQ(answer.out.rfind("Usage: tessamor", 0), 0u) << answer.out;
        EXPECT_NE(answer.out.find("man tessamor"), std::string::npos) << answer.out;
    }
    std::printf("[ measured ] answered and exited in %.3f s\n", answer.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AskedWhatItIs,
    testing::Values(InformationRow{"HelpWithoutDisplay", {"--help"}, false, false},
                    InformationRow{"VersionWithoutDisplay", {"--version"}, false, true},
                    InformationRow{"VersionWithDisplay", {"--version"}, true, true},
                    // After one of Qt's options, which takes a value.
                    InformationRow{"HelpAfterQtOption", {"-platform", "xcb", "--help"}, true, false},
                    InformationRow{"HelpWinsOverVersion", {"--version", "--help"}, false, false}),
    [](const testing::TestParamInfo<InformationRow>& info) { return std::string(info.param.name); });

// An argument that is not the program's own is left to Qt, as it always
// was: the window opens and the tone goes to the sound server. That it
// does contact the fake servers here is also what shows the check above
// would see a contact.
TEST(UnknownArgument, StartsTheWindowAsBefore)
{
    FakeSoundServers servers;
    testsupport::Xvfb xvfb;
    testsupport::X11Client x(xvfb.Display());
    testsupport::Process::Options options;
    options.environment = servers.Environment(xvfb.Display());
    options.out = testsupport::Process::Stream::Discard;
    options.err = testsupport::Process::Stream::Capture;
    testsupport::Process program({TESSAMOR_PROGRAM, "--no-such-option"}, options);
    const auto window = x.FindWindow(testsupport::kProgramCaption, 10s);
    ASSERT_TRUE(window) << "no window titled " << testsupport::kProgramCaption;
    bool contacted = false;
    for (int i = 0; i < 100 && !(contacted = servers.Contacted()); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(contacted) << "no sound server was contacted";
    x.RequestClose(*window);
    const auto status = program.Wait(5s);
    ASSERT_TRUE(status) << "the program did not exit after its window was closed";
    EXPECT_EQ(*status, 0) << program.Captured();
}

} // namespace
