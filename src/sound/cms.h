// The Game Blaster (CMS): two SAA1099 sound generators behind four ports at the Sound Blaster
// base, each with six square-wave tone channels, two noise generators and two envelope units,
// mixed into the stereo channel "CMS". With "sbtype" gb it also answers the card's detection
// ports. Created and deleted by the Sound Blaster module; emulation thread only.
#pragma once
#include <cstdint>

class Section;

void CMS_Create(Section* sec);
void CMS_Teardown(Section* sec);
void CMS_Render(uint64_t frames);

// What tests look at.
struct CmsToneView {
    int32_t frequency, octave, level;
    int32_t envelope_left, envelope_right;
    double step;
};
struct CmsView {
    bool present;
    double rate;
    CmsToneView tone[2][6];
    double noise_step[2][2];
};
CmsView CMS_View();
// What the next render would hand the channel (at most 128 frames), without the channel.
uint32_t CMS_Generate(uint64_t frames, int16_t* stereo);
