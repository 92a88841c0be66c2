#pragma once
#include "audio/uAudioControl.h"
#include "platform/Form.h"
#include "platform/SoundPlayer.h"
#include "platform/WaveOutLevel.h"
#include "tone/TMemoryStream.h"
#include "tone/WaveTables.h"

#include <memory>

using platform::TObject;

// The main window: every behaviour of the program is an operation here,
// named after the control and event, or the action, that runs it.
class TForm1 : public TObject {
public:
    // Creates the controls in `window`, loads their values, attaches the
    // event bindings, then runs FormCreate.
    TForm1(platform::Window& window, platform::SoundPlayer& player, platform::WaveOutLevel& device);
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    platform::Label* Label3 = nullptr;
    platform::Label* FreqLabel = nullptr;
    platform::Label* Label4 = nullptr;
    platform::TrackBar* FreqTrackBar = nullptr;
    platform::TrackBar* VolTrackbar = nullptr;
    platform::PictureBox* Image1 = nullptr;
    platform::Label* VolLabel = nullptr;
    platform::Button* Button1 = nullptr;
    platform::Button* Button2 = nullptr;

    void FormClose(TObject* Sender, platform::TCloseAction& Action);
    void FormCreate(TObject* Sender);
    void VolTrackbarChange(TObject* Sender);
    void FreqTrackBarChange(TObject* Sender);
    void SineBtnClick(TObject* Sender);
    void SawToothBtnClick(TObject* Sender);
    void Data2Wav(TObject* Sender, const tone::TSampleTable& Samples);
    void StopBtnClick(TObject* Sender);
    void SquareBtnClick(TObject* Sender);
    void FormShow(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);

    // The header of the wave image; the player never reads this record.
    uAudioControl::TWaveHeader WaveHeader{};
    // The wave image: exists from FormCreate until FormClose. While a loop
    // plays a player that reads the image in place reads its memory, so
    // for that player it is only rewritten or cleared after a stop; it is
    // released after a stop whatever the player.
    std::unique_ptr<tone::TMemoryStream> WaveStream;

private:
    platform::Window& window_;
    platform::SoundPlayer& player_;
    platform::WaveOutLevel& device_;
};

// The one main window of the process, while it exists.
extern TForm1* Form1;
