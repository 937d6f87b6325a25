// The 6845 adapters at their ports: the shared register file, the Hercules, CGA, Tandy and PCjr
// mode, colour, gate-array and page ports, the composite palette, and the timings, status bits,
// light pen and retrace interrupt they give in emulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "video/vga.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;

void Settle() { VM::Advance(120); }

void Reg(uint32_t index_port, uint8_t r, uint8_t v) {
    VM::Out(index_port, r);
    VM::Out(index_port + 1, v);
}
uint8_t RegRead(uint32_t index_port, uint8_t r) {
    VM::Out(index_port, r);
    return VM::In(index_port + 1);
}

// Interrupt request register of the master controller.
uint8_t Irr() {
    VM::Out(0x20, 0x0A);
    return VM::In(0x20);
}

// Emulated time t ms into the frame after the current one.
void AtFrameTime(double t) {
    const VGA_ScanState& s = VGA_Adapter.scan;
    VM::AdvanceTo(s.frameStartMs + s.framePeriodMs + t);
}

// ---- the register file ----

struct RegCase {
    uint8_t reg, write, read, readTandy;
};
constexpr RegCase kRegs[] = {
    {0, 0x38, 0x38, 0x38},   {1, 0x28, 0x28, 0x28},   {2, 0x2D, 0x2D, 0x2D},
    {3, 0xA5, 0x05, 0xA5},   // vertical sync width only on Tandy
    {4, 0x7F, 0x7F, 0x7F},   {5, 0x06, 0x06, 0x06},   {6, 0x64, 0x64, 0x64},
    {7, 0x70, 0x70, 0x70},   {8, 0x02, 0xFF, 0xFF},   {9, 0xE3, 0x03, 0x03},
    {10, 0xE6, 0x26, 0x26},  {11, 0xE7, 0x07, 0x07},  {12, 0x12, 0x12, 0x12},
    {13, 0x34, 0x34, 0x34},  {14, 0x56, 0x56, 0x56},  {15, 0x78, 0x78, 0x78},
    {16, 0xFF, 0x3F, 0x3F},  {17, 0xAB, 0xAB, 0xAB},  {18, 0x55, 0xFF, 0xFF},
    {20, 0x55, 0xFF, 0xFF},
};

struct MachinePorts {
    const char* machine;
    std::vector<uint32_t> indexPorts;
};

TEST(M6845Registers, WritesAndReadsThroughEveryIndexPairOfEachMachine) {
    const MachinePorts machines[] = {
        {"hercules", {0x3B0, 0x3B2, 0x3B4, 0x3B6}},
        {"cga", {0x3D0, 0x3D2, 0x3D4, 0x3D6}},
        {"tandy", {0x3D4}},
        {"pcjr", {0x3D4}},
    };
    for (const MachinePorts& mp : machines) {
        for (uint32_t port : mp.indexPorts) {
            SCOPED_TRACE(std::string(mp.machine) + " port " + std::to_string(port));
            VM m(mp.machine);
            Settle();
            const bool tandy = std::string(mp.machine) == "tandy";
            for (const RegCase& c : kRegs) {
                Reg(port, c.reg, c.write);
                EXPECT_EQ(RegRead(port, c.reg), tandy ? c.readTandy : c.read) << "R" << int(c.reg);
                EXPECT_EQ(VM::In(port), c.reg) << "index read back";
            }
            EXPECT_EQ(VGA_Adapter.regs.displayStart, 0x1234u);
            EXPECT_EQ(VGA_Adapter.regs.cursorLocation, 0x5678u);
            EXPECT_EQ(VGA_Adapter.m6845.lightPen, 0x3FABu);
            EXPECT_EQ(VGA_Adapter.m6845.vSyncWidth, tandy ? 10 : 16);
        }
    }
}

TEST(M6845Registers, CursorShapeBitsAndRebuildsOnlyForChangedValues) {
    VM m("cga");
    Settle();
    struct { uint8_t r10; bool on; uint8_t first; } cursor[] = {
        {0x06, true, 6}, {0x26, false, 6}, {0x46, true, 6}, {0x66, true, 6}, {0x3F, false, 31},
    };
    for (const auto& c : cursor) {
        Reg(0x3D4, 10, c.r10);
        EXPECT_EQ(VGA_Adapter.scan.cursorOn != 0, c.on) << int(c.r10);
        EXPECT_EQ(VGA_Adapter.scan.cursorFirst, c.first) << int(c.r10);
    }
    Reg(0x3D4, 11, 0xF5);
    EXPECT_EQ(VGA_Adapter.scan.cursorLast, 0x15);

    // The timing registers rebuild when they change and only then.
    for (uint8_t r : {0, 1, 4, 5, 6, 9}) {
        SCOPED_TRACE(int(r));
        Settle();
        const uint8_t now = RegRead(0x3D4, r);
        Reg(0x3D4, r, now);
        EXPECT_FALSE(VGA_Adapter.rebuildPending);
        Reg(0x3D4, r, static_cast<uint8_t>(now ^ 0x01));
        EXPECT_TRUE(VGA_Adapter.rebuildPending);
        Reg(0x3D4, r, now);
    }
    for (uint8_t r : {2, 3, 7, 10, 12}) {
        Settle();
        Reg(0x3D4, r, static_cast<uint8_t>(RegRead(0x3D4, r) ^ 0x01));
        EXPECT_FALSE(VGA_Adapter.rebuildPending) << int(r);
    }
}

// ---- mode ports ----

TEST(M6845Hercules, GraphicsAndPageOneOnlyWhereTheConfigurationAllows) {
    VM m("hercules");
    Settle();
    VGA_AdapterState& a = VGA_Adapter;
    struct Step {
        uint8_t config, mode;
        VideoModeKind kind;
        uint32_t drawOffset;
        uint8_t stored;
    } steps[] = {
        {0x00, 0x0A, VMK_HERC_TEXT, 0, 0x08},          // graphics asked, not allowed
        {0x00, 0x8A, VMK_HERC_TEXT, 0, 0x08},          // nor page 1
        {0x01, 0x8A, VMK_HERC_GRAPHICS, 0, 0x0A},      // graphics allowed, page 1 not
        {0x03, 0x8A, VMK_HERC_GRAPHICS, 0x8000, 0x8A}, // both
        {0x00, 0x8A, VMK_HERC_GRAPHICS, 0x8000, 0x8A}, // allowed bits stay set once set
        {0x00, 0x28, VMK_HERC_TEXT, 0, 0x28},          // clearing needs no permission
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "config " << int(s.config) << " mode " << int(s.mode));
        VM::Out(0x3BF, s.config);
        VM::Out(0x3B8, s.mode);
        EXPECT_EQ(a.kind, s.kind);
        EXPECT_EQ(a.tandy.drawBase - a.mem.base, static_cast<ptrdiff_t>(s.drawOffset));
        EXPECT_EQ(a.herc.mode, s.stored);
        EXPECT_EQ(a.scan.blinkOn != 0, (s.mode & 0x20) != 0);
    }
}

TEST(M6845Cga, ModePortChoosesTheKindAndBlanksWithVideoOff) {
    VM m("cga");
    Settle();
    struct { uint8_t mode; VideoModeKind kind; uint8_t off; } cases[] = {
        {0x1A, VMK_CGA_COMPOSITE, 0}, {0x1E, VMK_TANDY_2COLOR, 0}, {0x2A, VMK_TANDY_4COLOR, 0},
        {0x29, VMK_TANDY_TEXT, 0},    {0x21, VMK_TANDY_TEXT, 1},  {0x0E, VMK_TANDY_4COLOR, 0},
    };
    for (const auto& c : cases) {
        VM::Out(0x3D8, c.mode);
        EXPECT_EQ(VGA_Adapter.kind, c.kind) << int(c.mode);
        EXPECT_EQ(VGA_Adapter.attr.displayOff, c.off) << int(c.mode);
        EXPECT_EQ(VGA_Adapter.scan.blinkOn != 0, (c.mode & 0x20) != 0) << int(c.mode);
    }
    // Text in video memory, video off: every line reaches the render stage blank.
    for (uint32_t i = 0; i < 4000; i += 2) {
        MEMORY_WriteByte(0xB8000 + i, 0xDB);
        MEMORY_WriteByte(0xB8000 + i + 1, 0x1F);
    }
    VM::Out(0x3D8, 0x21);
    Settle();
    const SinkFrame& off = VM::NextFrame();
    ASSERT_EQ(off.lines.size(), 200u);
    for (const auto& line : off.lines)
        for (uint64_t x = 0; x < 640; ++x) ASSERT_EQ(line[x], 0) << x;
    VM::Out(0x3D8, 0x29);
    const SinkFrame& on = VM::NextFrame();
    ASSERT_EQ(on.lines.size(), 200u);
    EXPECT_EQ(on.lines[0][0], 0x0F);
}

uint32_t Packed(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

TEST(M6845Cga, ColourSelectGivesTheFourColours) {
    VM m("cga");
    Settle();
    struct { uint8_t mode, select; std::array<uint8_t, 4> colours; } cases[] = {
        {0x0A, 0x30, {0, 11, 13, 15}}, {0x0A, 0x20, {0, 3, 5, 7}},   {0x0A, 0x01, {1, 2, 4, 6}},
        {0x0A, 0x14, {4, 10, 12, 14}}, {0x0E, 0x30, {0, 11, 12, 15}}, {0x0E, 0x02, {2, 3, 4, 7}},
    };
    for (const auto& c : cases) {
        VM::Out(0x3D8, c.mode);
        VM::Out(0x3D9, c.select);
        const auto& k = c.colours;
        // byte 1Bh = pixels 0, 1, 2, 3
        EXPECT_EQ(VGA_PixelTables.fourColourPacked[0x1B], Packed(k[0], k[1], k[2], k[3]))
            << "mode " << int(c.mode) << " select " << int(c.select);
    }
    // A mode write applies the stored select again; two colours take its low nibble.
    VM::Out(0x3D9, 0x3C);
    VM::Out(0x3D8, 0x1E);
    EXPECT_EQ(VGA_PixelTables.twoColour[0x05], Packed(0, 0x0C, 0, 0x0C));
}

TEST(M6845Pcjr, StatusReadResetsTheGateArrayFlipFlop) {
    VM m("pcjr");
    Settle();
    VGA_AdapterState& a = VGA_Adapter;
    VM::In(0x3DA);
    VM::Out(0x3DA, 0x02);
    VM::Out(0x3DA, 0x07);   // the value of register 2
    EXPECT_EQ(a.tandy.borderColour, 0x07);
    VM::Out(0x3DA, 0x02);
    VM::In(0x3DA);          // back to the index
    VM::Out(0x3DA, 0x02);
    VM::Out(0x3DA, 0x0C);
    EXPECT_EQ(a.tandy.borderColour, 0x0C);
}

TEST(M6845Tandy, PageRegisterPicksDrawAndCpuPagesAndLineBanks) {
    struct Case {
        const char* machine;
        uint8_t page;
        uint8_t draw, mem, lineMask;
    } cases[] = {
        {"pcjr", 0x1A, 2, 3, 0},  {"pcjr", 0xF6, 6, 6, 3}, {"pcjr", 0x7F, 7, 7, 1},
        {"tandy", 0x1A, 2, 3, 0}, {"tandy", 0xD3, 2, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " page " << int(c.page));
        VM m(c.machine);
        Settle();
        VGA_AdapterState& a = VGA_Adapter;
        VM::Out(0x3DF, c.page);
        EXPECT_EQ(a.tandy.drawPage, c.draw);
        EXPECT_EQ(a.tandy.memPage, c.mem);
        EXPECT_EQ(a.tandy.lineMask, c.lineMask);   // text mode: no graphics bank bit
        // The CPU writes at B800h into the memory page; the fetchers read the draw page.
        MEMORY_WriteByte(0xB8010, 0x5A);
        EXPECT_EQ(a.tandy.memBase[0x10], 0x5A);
        const uint8_t* guest = GuestMemoryBase;
        const ptrdiff_t drawAt = a.tandy.drawBase - guest, memAt = a.tandy.memBase - guest;
        EXPECT_EQ(memAt - drawAt, (static_cast<int>(c.mem) - c.draw) * 16384);
        if (std::string(c.machine) == "pcjr") {
            EXPECT_EQ(memAt, c.mem * 16384);
        }
    }
}

TEST(M6845Tandy, GateArrayModeControlAndAddressRegisters) {
    VM m("tandy");
    Settle();
    VGA_AdapterState& a = VGA_Adapter;
    VM::Out(0x3DF, 0x00);
    VM::Out(0x3D8, 0x1B);   // graphics, 640 dots
    EXPECT_EQ(a.kind, VMK_TANDY_2COLOR);
    EXPECT_EQ(a.tandy.lineMask, 1);   // graphics adds the odd-line bank
    EXPECT_EQ(a.tandy.addressMask, 0x1FFFu);
    const std::pair<uint8_t, VideoModeKind> mc2[] = {
        {0x10, VMK_TANDY_16COLOR}, {0x08, VMK_TANDY_4COLOR}, {0x00, VMK_TANDY_2COLOR}};
    for (const auto& [v, kind] : mc2) {
        VM::Out(0x3DA, 0x03);
        VM::Out(0x3DE, v);
        EXPECT_EQ(a.kind, kind) << int(v);
        EXPECT_EQ(a.tandy.modeControl2, v);
    }
    VM::Out(0x3DA, 0x05);
    VM::Out(0x3DE, 0x01);   // linear addressing over the adapter's own memory
    EXPECT_EQ(a.tandy.lineMask, 0);
    EXPECT_EQ(a.tandy.lineShift, 0);
    EXPECT_EQ(a.tandy.drawBase, a.mem.base);
    // Unbanked, a line that runs past the end of that memory goes on at its start, however far
    // the start address and rows take it.
    a.mem.base[a.memWrap - 2] = 0x12;
    a.mem.base[a.memWrap - 1] = 0x34;
    a.mem.base[0] = 0x56;
    a.mem.base[1] = 0x78;
    a.scan.fetchUnits = 2;
    for (uint64_t lap : {0ull, 1ull, 5ull}) {
        const uint8_t* px = VGA_FetchLine4bpp(lap * a.memWrap + a.memWrap - 2, 0);
        EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << lap;
    }
    VM::Out(0x3DE, 0x00);   // the index stays 5
    EXPECT_EQ(a.tandy.addressMask, 0x1FFFu);
    EXPECT_NE(a.tandy.drawBase, a.mem.base);
    // Palette registers 10h-1Fh map colours, masked to four bits.
    VM::Out(0x3DA, 0x13);
    VM::Out(0x3DE, 0xF9);
    EXPECT_EQ(a.dac.attrMap[3], 0x09);
}

TEST(M6845Pcjr, GraphicsWithoutLineBanksStayInTheVideoPages) {
    VM m("pcjr");
    Settle();
    VGA_AdapterState& a = VGA_Adapter;
    VM::Out(0x3DF, 0x00);   // page 0, no bank bits, in text
    VM::In(0x3DA);
    VM::Out(0x3DA, 0x00);
    VM::Out(0x3DA, 0x1B);   // gate-array mode control 1: 16 colours, high resolution
    EXPECT_EQ(a.kind, VMK_TANDY_16COLOR);
    GuestMemoryBase[0x1FFFE] = 0x9A;
    GuestMemoryBase[0x1FFFF] = 0xBC;
    GuestMemoryBase[0] = 0xDE;
    GuestMemoryBase[1] = 0xF0;
    a.scan.fetchUnits = 2;
    const uint8_t* px = VGA_FetchLine4bpp(0x40000 + 0x1FFFE, 0);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0}));
}

// The composite monitor's colour for nibble c at luminance step j: the colour select's RGB gains
// (168 a bit, 87 more with intensity), the hue angle 50 or 35 degrees (palette bit) plus the
// offset, and the YIQ colour of the nibble's phase pattern.
std::array<uint8_t, 3> CompositeModel(uint8_t select, double hue, uint32_t c, uint32_t j) {
    const double extra = (select & 8) ? 87 : 0;
    const double gain[3] = {(select & 4 ? 168 : 0) + extra, (select & 2 ? 168 : 0) + extra, (select & 1 ? 168 : 0) + extra};
    const double angle = ((select & 0x20 ? 35.0 : 50.0) + hue) * 0.017453239;
    const double x = (((c >> 3) & 1) - double((c >> 1) & 1)) / 3, y = (((c >> 2) & 1) - double(c & 1)) / 3;
    const double i = std::cos(angle) * x + std::sin(angle) * y, q = std::cos(angle) * y - std::sin(angle) * x;
    const double luma = j * 0.25;
    const double rgb[3] = {luma + 0.956 * i + 0.621 * q, luma - 0.272 * i - 0.647 * q, luma - 1.105 * i + 1.702 * q};
    std::array<uint8_t, 3> out{};
    for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(std::clamp(rgb[k], 0.0, 1.0) * gain[k]);
    return out;
}

TEST(M6845Cga, CompositePaletteFollowsTheColourSelectAndHue) {
    VM m("cga");
    Settle();
    struct { uint8_t select; double hue; } cases[] = {{0x0F, 0}, {0x2F, 0}, {0x0F, 10}, {0x06, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "select " << int(c.select) << " hue " << c.hue);
        CGA_HueOffset = c.hue;   // where two presses of the hue key leave it
        m.sink.palette = {};
        VM::Out(0x3D8, 0x1A);
        VM::Out(0x3D9, c.select);
        EXPECT_EQ(CGA_CompositeSelect, c.select);
        int lit = 0;
        for (uint32_t j = 0; j < 5; ++j) {
            for (uint32_t n = 0; n < 16; ++n) {
                EXPECT_EQ(m.sink.palette[0x80 + 16 * j + n], CompositeModel(c.select, c.hue, n, j)) << j << " " << n;
                lit += m.sink.palette[0x80 + 16 * j + n][0] != 0;
            }
        }
        EXPECT_GT(lit, 0);
    }
    CGA_HueOffset = 0;
    // Outside the composite kind the colour select leaves the palette alone.
    VM::Out(0x3D8, 0x1E);
    m.sink.palette = {};
    VM::Out(0x3D9, 0x0F);
    EXPECT_EQ(m.sink.palette[0xC0], (std::array<uint8_t, 3>{0, 0, 0}));
}

// ---- timing ----

constexpr double CGA_CLOCK_KHZ = 1789.772, HERC_CLOCK_KHZ = 2000.0;
// CGA, Tandy and PCjr mode 3: H = 114, V = 32 x 8 + 6 = 262; display 200 lines, retrace from
// line 27 x 8 = 216 to 232; blank from character 80. Hercules mode 7: H = 98, V = 26 x 14 + 6 =
// 370; retrace from line 24 x 14 = 336 to 352; horizontal retrace at characters 81-91.
struct StatusSample {
    double t;
    uint8_t value;
};
struct TimingCase {
    const char* machine;
    double fps, lineMs;
    uint32_t statusPort;
    std::vector<StatusSample> samples;
    bool retraceIrq;
};

TEST(M6845Timing, StartUpModesFrameRateLinePeriodStatusAndRetraceInterrupt) {
    const std::vector<StatusSample> cga = {{0.01, 0x00}, {0.05, 0x01}, {13.0, 0x01}, {14.0, 0x09}, {15.0, 0x01}};
    const TimingCase cases[] = {
        {"cga", CGA_CLOCK_KHZ * 1000 / (114 * 262), 114 / CGA_CLOCK_KHZ, 0x3DA, cga, false},
        {"tandy", CGA_CLOCK_KHZ * 1000 / (114 * 262), 114 / CGA_CLOCK_KHZ, 0x3DA, cga, true},
        {"pcjr", CGA_CLOCK_KHZ * 1000 / (114 * 262), 114 / CGA_CLOCK_KHZ, 0x3DA, cga, true},
        {"hercules", HERC_CLOCK_KHZ * 1000 / (98 * 370), 98 / HERC_CLOCK_KHZ, 0x3BA,
         {{0.01, 0xFA}, {0.042, 0xF3}, {16.506, 0x73}, {17.0, 0x72}, {17.3, 0xFA}}, false},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.machine);
        VM m(c.machine);
        Settle();
        ASSERT_FALSE(m.sink.formats.empty());
        EXPECT_NEAR(m.sink.formats.back().fps, c.fps, 0.001);
        const SinkFrame first = VM::NextFrame();
        const SinkFrame second = VM::NextFrame();
        EXPECT_NEAR(second.startMs - first.startMs, 1000.0 / c.fps, 0.001);
        EXPECT_NEAR(VGA_Adapter.scan.linePeriodMs, c.lineMs, 1e-6);
        if (VGA_Adapter.scan.drawMethod == DRAW_LINES) {   // CGA and PCjr draw each line at its time
            ASSERT_GE(second.lineMs.size(), 3u);
            EXPECT_NEAR(second.lineMs[2] - second.lineMs[1], c.lineMs, 1e-4);
        }
        for (const StatusSample& s : c.samples) {
            AtFrameTime(s.t);
            EXPECT_EQ(VM::In(c.statusPort), s.value) << "at " << s.t << " ms";
        }
        // IRQ 5 is up exactly during the vertical retrace on Tandy and PCjr.
        AtFrameTime(13.5);
        EXPECT_EQ(Irr() & 0x20, 0);
        AtFrameTime(14.0);
        EXPECT_EQ((Irr() & 0x20) != 0, c.retraceIrq);
        AtFrameTime(15.0);
        EXPECT_EQ(Irr() & 0x20, 0);
    }
}

TEST(M6845Timing, TotalsOfNothingRunAtTheHighestRateLoggedOnce) {
    VM m("cga");
    Settle();
    testing::internal::CaptureStdout();
    for (uint8_t r : {0, 4, 5, 9}) Reg(0x3D4, r, 0);
    Settle();
    Reg(0x3D4, 1, 0x10);
    Settle();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.sink.formats.back().fps, static_cast<float>(VGA_MAX_FPS));
    const size_t at = log.find("running at 200 Hz");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("running at 200 Hz", at + 1), std::string::npos) << log;
    EXPECT_NEAR(VGA_Adapter.scan.framePeriodMs, 5.0, 1e-9);
    const double before = PIC_CurrentMs();
    const unsigned begun = m.sink.begun;
    VM::Advance(100);
    EXPECT_NEAR(m.sink.begun - begun, 100 / 5.0, 2) << "frames from " << before;
}

TEST(M6845Timing, DisplayEndPastTheTotalStillFinishesEveryFrame) {
    VM m("cga");
    Settle();
    Reg(0x3D4, 6, 33);   // 264 display lines of a 262-line frame
    Settle();
    EXPECT_EQ(m.sink.formats.back().height, 261u);
    const unsigned aborted = m.sink.aborted;
    const SinkFrame& f = VM::NextFrame();
    EXPECT_EQ(f.lines.size(), 261u);
    VM::NextFrame();
    EXPECT_EQ(m.sink.aborted, aborted);
    Reg(0x3D4, 6, 25);   // a display end inside the frame is untouched
    Settle();
    EXPECT_EQ(m.sink.formats.back().height, 200u);
}

TEST(M6845Timing, RetracePastAShortFrameLeavesTheQueueSmallAndIrq5Low) {
    for (const char* machine : {"tandy", "pcjr"}) {
        SCOPED_TRACE(machine);
        VM m(machine);
        Settle();
        Reg(0x3D4, 4, 0);
        Reg(0x3D4, 9, 31);
        Reg(0x3D4, 7, 0xFF);   // retrace from line 8160 of a 38-line frame
        VM::Advance(1000);
        EXPECT_LT(PIC_QueuedEventCount(), 40u);
        EXPECT_EQ(Irr() & 0x20, 0);
        // Timed events still run: the frames keep coming.
        const unsigned begun = m.sink.begun;
        VM::Advance(50);
        EXPECT_GT(m.sink.begun, begun);
    }
}

TEST(M6845Cga, LightPenLatchesTheBeamPositionOnce) {
    VM m("cga");
    Settle();
    const double line = 114 / CGA_CLOCK_KHZ, shown = 80 / CGA_CLOCK_KHZ;
    auto pen = [] { return RegRead(0x3D4, 16) << 8 | RegRead(0x3D4, 17); };
    // Row stride 160: every two lines move the pen 80 on, and the part of the line shown so far
    // adds its share of 80.
    auto expected = [&] {
        const double t = PIC_CurrentMs() - VGA_Adapter.scan.frameStartMs;
        const int lines = static_cast<int>(t / line);
        return 80 * (lines / 2) + static_cast<int>((t - lines * line) / shown * 80);
    };
    AtFrameTime(10 * line + 0.02);
    VM::Out(0x3DB, 0);
    VM::Out(0x3DC, 0);
    const int first = expected();
    EXPECT_EQ(pen(), first);
    EXPECT_GE(first, 400 + 30);
    AtFrameTime(51 * line + 0.001);
    VM::Out(0x3DC, 0);   // still latched
    EXPECT_EQ(pen(), first);
    VM::Out(0x3DB, 0);
    VM::Out(0x3DC, 0);
    EXPECT_EQ(pen(), expected());
    EXPECT_GE(pen(), 2000);
    // Nothing displayed on a line: no position within it.
    Reg(0x3D4, 1, 0);
    Settle();
    AtFrameTime(7 * line + 0.01);
    VM::Out(0x3DB, 0);
    VM::Out(0x3DC, 0);
    EXPECT_EQ(pen(), 0);
}

}  // namespace
