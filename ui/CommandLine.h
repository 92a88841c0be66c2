#pragma once
#include <string>

#include "platform/Platform.h"

namespace ui {

// What the command line asks of the program: to run, or only to say what
// it is. The two options are the program's own; every other argument is
// left to the toolkit, as before.
enum class CommandLineRequest { Run, Help, Version };

// --help wins over --version wherever either stands; nothing after "--"
// is an option.
CommandLineRequest ParseCommandLine(int argc, const char* const* argv);

std::string VersionText();                            // "tessamor 0.1.0\n"
std::string HelpText(const platform::Usage& platform); // ends with a newline

} // namespace ui
