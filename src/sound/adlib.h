// The OPL (FM synthesis) chip of the sound card: the guest's OPL ports, the two timers per chip,
// the mixer channel "FM", the register cache and the raw OPL capture switch. Register writes go
// to one of two emulators behind Adlib::Handler. The Sound Blaster module creates and deletes the
// one instance. Emulation thread only (the render runs in the mixer tick under the audio lock).
#pragma once
#include <cstdint>

class Section;
class SoundChannel;

// What the Sound Blaster module asks for (the numbers it passes).
enum class AdlibCreateValue : uint8_t { Opl2 = 2, DualOpl2 = 3, Opl3 = 4 };

namespace Adlib {

// The module's own numbering of the same kinds.
enum class Mode : uint32_t { Opl2 = 0, DualOpl2 = 1, Opl3 = 2 };

// An OPL emulator.
class Handler {
public:
    virtual uint32_t SelectRegister(uint32_t port, uint8_t value) = 0;
    virtual void WriteRegister(uint32_t reg, uint8_t value) = 0;
    virtual void RenderFrames(SoundChannel* channel, uint64_t frames) = 0;
    virtual void Setup(uint32_t rate) = 0;
    virtual ~Handler() = default;
    // Up to 512 frames as interleaved 32-bit stereo (a mono chip gives both sides the same);
    // what RenderFrames hands the channel, for tests and the benchmark.
    virtual uint32_t Generate(uint32_t frames, int32_t* stereo) = 0;
};

}   // namespace Adlib

inline constexpr int32_t OPL_RATE_MIN = 8000;
inline constexpr int32_t OPL_RATE_MAX = 49716;
// "oplrate" held to the rates the emulators are built for.
uint32_t OPL_ClampRate(int32_t rate);

void ADLIB_Create(Section* sec, AdlibCreateValue value);
void ADLIB_Teardown(Section* sec);
void ADLIB_Render(uint64_t frames);
void ADLIB_ToggleRawCapture(bool pressed);

// What tests look at.
struct AdlibView {
    bool present;
    Adlib::Mode mode;
    uint32_t rate;
    bool compat;         // the compat emulator serves
    const uint8_t* cache;  // the 512-byte register cache
    bool capture_armed;  // a capture record exists
    bool capture_open;   // it has a file
};
AdlibView ADLIB_View();
