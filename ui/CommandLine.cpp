/*
 * Decides from the arguments whether the program runs or only gives information, and builds the
 * texts for the latter. The parser looks for two exact words and passes over other arguments
 * without complaint. The help text mixes fixed wording with the parts supplied in the platform's
 * Usage, and leaves out optional parts that are empty.
 */
#include "ui/CommandLine.h"

#include "ui/Version.h"

namespace ui {

CommandLineRequest ParseCommandLine(int argc, const char* const* argv)
{
    CommandLineRequest request = CommandLineRequest::Run;
    // Starts at 1 to skip the program's name; a null entry ends the scan even before argc.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--")
            break;
        if (argument == "--help")
            return CommandLineRequest::Help;
        // No return here, because a later --help must still win: "--version --help" gives Help,
        // but "--version -- --help" gives Version.
        if (argument == "--version")
            request = CommandLineRequest::Version;
    }
    return request;
}

std::string VersionText()
{
    return std::string("tessamor ") + kVersion + "\n";
}

std::string HelpText(const platform::Usage& platform)
{
    std::string text;
    text += "Usage: ";
    text += platform.program;
    if (!platform.arguments.empty()) {
        text += " ";
        text += platform.arguments;
    }
    text += "\n       ";
    text += platform.program;
    text += " --help | --version\n"
            "\n"
            "A test-tone generator: one window that plays a continuous tone, with a\n"
            "slider for its pitch (46 Hz to 24,264 Hz) and one for its level. The tone\n"
            "plays from the moment the window appears until it is closed.\n"
            "\n"
            "Options:\n"
            "  --help     print this text and exit\n"
            "  --version  print the version and exit\n";
    if (!platform.otherOptions.empty()) {
        text += "\n";
        text += platform.otherOptions;
    }
    if (!platform.environment.empty()) {
        text += "\nEnvironment:\n";
        text += platform.environment;
    }
    text += "\nThe manual: ";
    text += platform.manual;
    text += "\n";
    return text;
}

} // namespace ui
