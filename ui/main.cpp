/*
 * Answers an information request and exits, or else builds the application, audio services, window
 * and form in that order and runs the event loop, whose result becomes the exit code.
 */
#include "platform/Platform.h"
#include "ui/CommandLine.h"
#include "ui/Form1Design.h"
#include "ui/TForm1.h"

int main(int argc, char** argv)
{
    // Asked only what it is, the program answers before any display, sound
    // server or window is touched.
    switch (ui::ParseCommandLine(argc, argv)) {
    case ui::CommandLineRequest::Help:
        return platform::ShowInformation(ui::HelpText(platform::ProgramUsage()));
    case ui::CommandLineRequest::Version:
        return platform::ShowInformation(ui::VersionText());
    case ui::CommandLineRequest::Run:
        break;
    }

    auto application = platform::CreateApplication(argc, argv);
    application->SetTitle("ORMIK - Tessamor");
    platform::AudioServices audio = platform::CreateAudioServices();

    platform::Window& window = application->CreateMainWindow(ui::Form1Design());
    // The form keeps references to the window, player and level, so they must outlive it; locals
    // are destroyed in reverse order.
    TForm1 form(window, *audio.player, *audio.level);
    Form1 = &form;
    const int result = application->Run();
    // Cleared while the form still exists, so the global never points to a destroyed object.
    Form1 = nullptr;
    return result;
}
