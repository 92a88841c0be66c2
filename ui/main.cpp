/*
 * Creates the application, audio services and main window, binds them through TForm1, and returns
 * the event loop's result as exit code.
 */
#include "platform/Platform.h"
#include "ui/Form1Design.h"
#include "ui/TForm1.h"

int main(int argc, char** argv)
{
    auto application = platform::CreateApplication(argc, argv);
    application->SetTitle("ORMIK - Tessamor");
    platform::AudioServices audio = platform::CreateAudioServices();

    platform::Window& window = application->CreateMainWindow(ui::Form1Design());
    // Declared after audio, so it is destroyed before the services it references.
    TForm1 form(window, *audio.player, *audio.level);
    Form1 = &form;
    const int result = application->Run();
    Form1 = nullptr;
    return result;
}
