/*
 * Feeds argument lists to the command line parser and compares the request it returns, then checks
 * the text printed for the version. Each list gets a program name in front, as main would receive
 * it.
 */
#include "ui/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ui::CommandLineRequest;

struct Row {
    std::vector<const char*> arguments; // after the program's name
    CommandLineRequest expected;
};

// The program's two options are found among Qt's wherever they stand;
// anything else, near misses included, is left to Qt and starts the window.
TEST(CommandLine, FindsTheProgramsOwnOptionsAndLeavesTheRestToTheToolkit)
{
    // Help wins over version in either order, and "--" ends the options, so a "--help" after it
    // counts as Run. Matching is exact and case-sensitive.
    const Row rows[] = {
        {{}, CommandLineRequest::Run},
        {{"--help"}, CommandLineRequest::Help},
        {{"--version"}, CommandLineRequest::Version},
        {{"-platform", "xcb", "--version"}, CommandLineRequest::Version},
        {{"--version", "-platform", "xcb"}, CommandLineRequest::Version},
        {{"--version", "--help"}, CommandLineRequest::Help},
        {{"--help", "--version"}, CommandLineRequest::Help},
        {{"-platform", "xcb"}, CommandLineRequest::Run},
        {{"--", "--help"}, CommandLineRequest::Run},
        {{"-h"}, CommandLineRequest::Run},
        {{"-help"}, CommandLineRequest::Run},
        {{"--help=all"}, CommandLineRequest::Run},
        {{"--versions"}, CommandLineRequest::Run},
        {{"--Version"}, CommandLineRequest::Run},
    };
    for (const Row& row : rows) {
        // There is no null pointer after the last argument, unlike main's argv, so the parser has
        // to go by the count.
        std::vector<const char*> argv = {"tessamor"};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        std::string shown;
        for (const char* a : row.arguments)
            shown += std::string(" ") + a;
        EXPECT_EQ(ui::ParseCommandLine(static_cast<int>(argv.size()), argv.data()), row.expected)
            << "tessamor" << shown;
    }
}

TEST(CommandLine, VersionIsTheProjects)
{
    // The macro must be a string literal, since it is joined to its neighbours at compile time.
    EXPECT_EQ(ui::VersionText(), "tessamor " TESSAMOR_VERSION "\n");
}

} // namespace
