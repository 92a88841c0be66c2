#include "ui/TForm1.h"

#include "tone/TonePlayer.h"
#include "ui/Form1Design.h"
#include "ui/LevelReadout.h"

#include <algorithm>
#include <cmath>

TForm1* Form1 = nullptr;

using platform::Bind;
using Kind = platform::ControlSpec::Kind;

namespace {

constexpr platform::Rgb kYellow{255, 255, 0};
constexpr std::uint16_t kFullLevel = 65535;

// Where the level bar goes when moved to 0, which the readout's logarithm
// cannot show.
int LowestLevelPosition(int max)
{
    return static_cast<int>(std::llrint(max * 0.00001L));
}

} // namespace

TForm1::TForm1(platform::Window& window, platform::SoundPlayer& player,
               platform::WaveOutLevel& device)
    : window_(window), player_(player), device_(device)
{
    // Creation order is stacking order; the fields are wired by name.
    for (const platform::ControlSpec& def : ui::Form1Controls()) {
        switch (def.kind) {
        case Kind::Label: {
            platform::Label& label = window.CreateLabel(def);
            if (def.name == "Label3") Label3 = &label;
            else if (def.name == "FreqLabel") FreqLabel = &label;
            else if (def.name == "Label4") Label4 = &label;
            else if (def.name == "VolLabel") VolLabel = &label;
            break;
        }
        case Kind::TrackBar: {
            platform::TrackBar& bar = window.CreateTrackBar(def);
            // Positions are loaded before any event is attached, so loading
            // the window raises no change event.
            bar.Load(def.min, def.max, def.position, def.lineSize, def.pageSize);
            if (def.name == "FreqTrackBar") FreqTrackBar = &bar;
            else if (def.name == "VolTrackbar") VolTrackbar = &bar;
            break;
        }
        case Kind::Button: {
            platform::Button& button = window.CreateButton(def);
            if (def.name == "Button1") Button1 = &button;
            else if (def.name == "Button2") Button2 = &button;
            break;
        }
        case Kind::PictureBox:
            Image1 = &window.CreatePictureBox(def);
            break;
        }
    }

    window.OnShow = Bind(this, &TForm1::FormShow);
    window.OnClose = [this](TObject* sender, platform::TCloseAction& action) {
        FormClose(sender, action);
    };
    // Screen readers speak the bars' values as the readouts show them.
    FreqTrackBar->ValueReading = {[](int position) {
        return static_cast<double>(tone::FrequencyForPosition(position));
    }};
    VolTrackbar->ValueReading = {[bar = VolTrackbar](int position) {
        // The bottom is never shown: the handler moves the bar off it.
        return ui::LevelValue(std::max(position, LowestLevelPosition(bar->Max())), bar->Max());
    }, 0.01};
    FreqTrackBar->OnChange = Bind(this, &TForm1::FreqTrackBarChange);
    VolTrackbar->OnChange = Bind(this, &TForm1::VolTrackbarChange);
    Button1->OnClick = Bind(this, &TForm1::Button1Click);
    Button2->OnClick = Bind(this, &TForm1::Button2Click);

    FormCreate(this);
}

void TForm1::FormClose(TObject* /*Sender*/, platform::TCloseAction& /*Action*/)
{
    // Stop before leaving the device at full level: raised first, the tone
    // would play at full level until the stop, a loud blip on every close.
    tone::StopPlayback(player_);
    uAudioControl::SetLeftVolume(device_, kFullLevel);
    uAudioControl::SetRightVolume(device_, kFullLevel);
    // A notification still queued for a control must not reach the
    // released stream, nor undo the full level.
    FreqTrackBar->OnChange = nullptr;
    VolTrackbar->OnChange = nullptr;
    Button1->OnClick = nullptr;
    Button2->OnClick = nullptr;
    WaveStream.reset();
}

void TForm1::FormCreate(TObject* /*Sender*/)
{
    WaveStream = std::make_unique<tone::TMemoryStream>();
}

void TForm1::VolTrackbarChange(TObject* /*Sender*/)
{
    const int position = VolTrackbar->Position();
    const auto level = static_cast<std::uint16_t>(std::llrint(position / 5.0L));

    // The readout's logarithm needs a position above 0; moving the bar back
    // runs this handler once more, nested, before this run goes on.
    if (position == 0)
        VolTrackbar->SetPosition(LowestLevelPosition(VolTrackbar->Max()));

    VolLabel->SetText(ui::LevelReadout(VolTrackbar->Position(), VolTrackbar->Max(),
                                       window_.DecimalSeparator()));

    uAudioControl::SetLeftVolume(device_, level);
    uAudioControl::SetRightVolume(device_, level);
}

void TForm1::FreqTrackBarChange(TObject* /*Sender*/)
{
    if (!WaveStream)
        return; // closed: there is no image to play
    const int frequency = tone::FrequencyForPosition(FreqTrackBar->Position());
    tone::SetHeaderFrequency(WaveHeader, frequency);
    tone::ReleaseImage(player_);
    tone::RewriteHeader(*WaveStream, WaveHeader);
    FreqLabel->SetText(tone::FrequencyText(frequency));
    tone::StartPlayback(player_, *WaveStream);
}

void TForm1::SineBtnClick(TObject* Sender)
{
    const tone::TSampleTable samples = tone::SineTable();
    Data2Wav(Sender, samples);
    FreqTrackBarChange(Sender);
}

void TForm1::SawToothBtnClick(TObject* Sender)
{
    const tone::TSampleTable samples = tone::SawToothTable();
    Data2Wav(Sender, samples);
    FreqTrackBarChange(Sender);
}

void TForm1::Data2Wav(TObject* Sender, const tone::TSampleTable& Samples)
{
    if (!WaveStream)
        return; // closed
    tone::PrepareHeader(WaveHeader, FreqTrackBar->Position());
    tone::ReleaseImage(player_);
    tone::WriteWaveImage(*WaveStream, WaveHeader, Samples);
    FreqTrackBar->SetEnabled(true);
    VolTrackbar->SetEnabled(true);
    VolTrackbarChange(Sender);
}

void TForm1::StopBtnClick(TObject* /*Sender*/)
{
    tone::StopPlayback(player_);
    FreqLabel->SetFontColor(kYellow);
}

void TForm1::SquareBtnClick(TObject* Sender)
{
    const tone::TSampleTable samples = tone::SquareTable();
    Data2Wav(Sender, samples);
    FreqTrackBarChange(Sender);
}

void TForm1::FormShow(TObject* Sender)
{
    SineBtnClick(Sender);
}

void TForm1::Button1Click(TObject* Sender)
{
    VolTrackbar->SetPosition(VolTrackbar->Position() - 1);
    VolTrackbarChange(Sender);
}

void TForm1::Button2Click(TObject* Sender)
{
    VolTrackbar->SetPosition(VolTrackbar->Position() + 1);
    VolTrackbarChange(Sender);
}
