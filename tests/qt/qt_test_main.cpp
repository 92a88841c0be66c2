#include "tests/qt/qt_test_application.h"

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Qt keeps both for the application's lifetime.
int g_argc = 1;
char* g_argv[] = {nullptr, nullptr};
std::unique_ptr<platform::Application> g_application;

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_application = platform::CreateApplication(g_argc, g_argv); }
    void TearDown() override { g_application.reset(); }
};

} // namespace

platform::Application& TestApplication()
{
    return *g_application;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The program's name only: the options left are not the application's.
    g_argv[0] = argv[0];
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);
    return RUN_ALL_TESTS();
}
