// A video harness with no CPU: a machine from the builder, the adapter driven through the port
// entry points and the memory accessors, emulated time stepped by hand, and a recording render
// sink in place of the render stage (formats, palette entries, and every line of drawn frames).
#pragma once
#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/builder.h"
#include "processor/guest_run.h"

// One 64-byte record of the video parameter tables: columns, rows - 1, cell height, page
// length, sequencer 1-4, miscellaneous output, CRTC 00h-18h, attribute 00h-13h, graphics 0-8.
struct ModeRecord {
    uint8_t seq[4];
    uint8_t misc;
    uint8_t crtc[25];
    uint8_t attr[20];
    uint8_t gctl[9];
};
// Parses the record's bytes from the table as printed (hexadecimal, blank-separated, the
// three header bytes and the page length first).
ModeRecord ParseRecord(const char* hex);

struct SinkFormat {
    uint64_t width, height, bpp;
    float fps;
    double ratio;
    bool doubleWidth, doubleHeight;
    double atMs;
};

struct SinkFrame {
    uint64_t width = 0, height = 0, bpp = 0;
    std::vector<std::vector<uint8_t>> lines;
    double startMs = 0;
    std::vector<double> lineMs;
};

struct RecordingSink {
    std::vector<SinkFormat> formats;
    std::vector<SinkFrame> frames;   // finished without abort, oldest first
    size_t keepFrames = 4;
    unsigned aborted = 0;
    unsigned begun = 0;
    std::array<std::array<uint8_t, 3>, 256> palette{};
    SinkFrame current;
    bool open = false;
};
extern RecordingSink* video_sink;

// An RGB565 colour widened back to 8 bits a channel.
std::array<uint8_t, 3> From565(uint16_t v);

// Guest programs from the build's guest directory, loaded at 0000:7C00 and started there in
// real mode on the normal core.
constexpr uint32_t GUEST_LOAD_ADDRESS = 0x7C00;
bool LoadGuestProgram(const std::string& name);

// RGB of one pixel of a recorded frame: 16-bit frames hold RGB565, 8-bit frames palette indices.
std::array<uint8_t, 3> PixelRgb(const SinkFrame& frame, uint64_t x, uint64_t y);
// RGB565 as the plain-VGA fetchers produce it from a 6-bit DAC colour.
uint16_t Rgb565(uint8_t r6, uint8_t g6, uint8_t b6);
// The 8-bit colour the render stage is handed for a 6-bit DAC colour.
std::array<uint8_t, 3> Widen(uint8_t r6, uint8_t g6, uint8_t b6);

// The first pixel of SDL's screen (width x height from the top left) that differs from want at
// the 5, 6 and 5 bits an output keeps, described; empty when none does.
std::string ScreenMismatch(uint32_t width, uint32_t height,
                           const std::function<std::array<uint8_t, 3>(uint32_t x, uint32_t y)>& want);

// Writes the frame as a PNG (for looking at a failed golden frame); returns the path.
std::string WriteFramePng(const SinkFrame& frame, const std::string& name);

class VideoMachine {
public:
    explicit VideoMachine(const std::string& machine_type = "vgaonly");
    ~VideoMachine();

    static void Advance(double ms);
    static void AdvanceTo(double ms);
    static double Now();

    static void Out(uint32_t port, uint8_t v);
    static uint8_t In(uint32_t port);
    static void Seq(uint8_t index, uint8_t v);
    static void Gc(uint8_t index, uint8_t v);
    static void Crtc(uint8_t index, uint8_t v);   // through 3D4h/3D5h
    static uint8_t CrtcRead(uint8_t index);
    static void Attr(uint8_t index, uint8_t v);   // resets the flip-flop first; leaves the palette open
    static void DisplayOn();                      // 3C0h = 20h: the palette back to the display
    static void Dac(uint8_t entry, uint8_t r, uint8_t g, uint8_t b);
    static std::array<uint8_t, 3> DacRead(uint8_t entry);   // through 3C7h/3C9h

    // Programs every register of a record as a mode set does (CRTC unprotected first) and turns
    // the display on.
    static void LoadRecord(const ModeRecord& r);
    // Runs until the next frame has been drawn and returns it.
    static const SinkFrame& NextFrame();

    RecordingSink sink;
    static constexpr int32_t CYCLES_PER_MS = 100000;

private:
    std::unique_ptr<MachineBuilder> machine_;
};

// Records of the VGA and EGA parameter tables used by the tests.
extern const char* const VGA_RECORD_MODE3;    // 18h: 80x25 text, 9-dot, 400 lines
extern const char* const VGA_RECORD_MODE12;   // 1Bh: 640x480, 16 colours
extern const char* const VGA_RECORD_MODE13;   // 1Ch: 320x200, 256 colours
extern const char* const EGA_RECORD_MODE3;    // 16h: 80x25 text, 350 lines
