// The mouse driver through the front end's calls and INT 33h, its events through IRQ 12 to a
// program's handler and to a PS/2 callback, and the cursor as it lands in video memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bios/bios_support.h"
#include "bios/mouse.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/int10.h"

namespace {

using M = BiosMachine;

void Int33(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    M::SetAX(ax);
    M::SetBX(bx);
    M::SetCX(cx);
    M::SetDX(dx);
    M::Int(0x33);
}

void SetMode(uint16_t mode) {
    M::SetAX(mode);
    M::Int(0x10);
}

struct Position { uint16_t buttons, x, y; };
Position Where() {
    Int33(0x03);
    return {M::BX(), M::CX(), M::DX()};
}

// Video memory as the CPU reads it.
std::vector<uint8_t> Video(uint32_t at, uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = MEMORY_ReadByte(at + i);
    return v;
}

uint16_t TextCell(int column, int row) { return MEMORY_ReadWord(0xB8000 + 2 * (80 * row + column)); }

constexpr uint32_t RECORD = 0x8000;   // 0800:0000, where the tests keep a driver record

void SaveRecord(uint32_t at) {
    M::SetES(static_cast<uint16_t>(at >> 4));
    Int33(0x16, 0, 0, 0);
}
void LoadRecord(uint32_t at) {
    M::SetES(static_cast<uint16_t>(at >> 4));
    Int33(0x17, 0, 0, 0);
}

// Offsets in the driver record's serial form.
constexpr uint32_t REC_X = 39, REC_EVENTS = 157, REC_PAGE = 257, REC_TIMER = 260;

TEST(MouseDriver, ResetReportsTheDriverAndCentresThePointer) {
    M m;
    Int33(0x00);
    EXPECT_EQ(M::AX(), 0xFFFF);
    EXPECT_EQ(M::BX(), 3);
    const Position p = Where();
    EXPECT_EQ(p.x, 320);   // 80x25 text: 640 x 200
    EXPECT_EQ(p.y, 100);
    Int33(0x15);
    EXPECT_EQ(M::BX(), MOUSE_RECORD_BYTES);
    Int33(0x24);
    EXPECT_EQ(M::BX(), 0x0805);
    EXPECT_EQ(M::CX(), 0x0400);
}

TEST(MouseDriver, AbsolutePositionsFollowTheModesCoordinates) {
    M m;
    struct Case { uint16_t mode; float fx, fy; uint16_t x, y; } cases[] = {
        {0x03, 0.5f, 0.5f, 360, 100},   // 720 dots: x runs ahead of the pointer
        {0x03, 1.0f, 1.0f, 639, 199},
        {0x13, 1.0f, 1.0f, 638, 199},   // x 0-639 and even
        {0x13, 0.5f, 0.25f, 318, 49},
        {0x12, 0.5f, 1.0f, 319, 479},
    };
    for (const Case& c : cases) {
        SetMode(c.mode);
        Int33(0x00);
        MOUSE_HostMoved(false, 0, 0, c.fx, c.fy);
        const Position p = Where();
        EXPECT_EQ(p.x, c.x) << std::hex << c.mode << " " << c.fx;
        EXPECT_EQ(p.y, c.y) << std::hex << c.mode << " " << c.fy;
    }
}

TEST(MouseDriver, RangesRatiosAndPressCounts) {
    M m;
    Int33(0x00);
    Int33(0x07, 0, 500, 100);
    Int33(0x31);
    EXPECT_EQ(M::AX(), 100);
    EXPECT_EQ(M::CX(), 500);
    EXPECT_EQ(Where().x, 320);
    Int33(0x04, 0, 900, 0);   // clamped by 04h into the range
    EXPECT_EQ(Where().x, 500);

    // 0Fh with CX = 0 keeps the ratios: a vertical step of 8 still moves y by 4.
    Int33(0x00);
    Int33(0x0F, 0, 0, 64);
    MOUSE_HostMoved(true, 0, 8, 0, 0);
    EXPECT_EQ(Where().y, 104);
    Int33(0x0F, 0, 8, 64);   // one pixel per eight mickeys
    MOUSE_HostMoved(true, 0, 8, 0, 0);
    EXPECT_EQ(Where().y, 105);

    Int33(0x00);
    MOUSE_HostMoved(true, 10, 0, 0, 0);
    MOUSE_HostButtonDown(1);
    MOUSE_HostMoved(true, 5, 0, 0, 0);
    MOUSE_HostButtonUp(1);
    MOUSE_HostButtonDown(7);   // not a button
    Int33(0x05, 1);
    EXPECT_EQ(M::BX(), 1);
    EXPECT_EQ(M::CX(), 330);
    Int33(0x06, 1);
    EXPECT_EQ(M::BX(), 1);
    EXPECT_EQ(M::CX(), 335);
    Int33(0x05, 1);
    EXPECT_EQ(M::BX(), 0);   // reset by the query
    Int33(0x0B);
    EXPECT_EQ(M::CX(), 15);
}

TEST(MouseDriver, ModesWithoutMouseSupportReportPositionsButDrawNothing) {
    M m;
    Int33(0x00);
    MEMORY_WriteByte(0x449, 0x0C);
    MOUSE_VideoModeChanged();
    const std::vector<uint8_t> before = Video(0xA0000, 0x10000);
    Int33(0x01);
    MOUSE_HostMoved(true, 30, 20, 0, 0);
    EXPECT_EQ(Where().x, 350);
    EXPECT_EQ(Where().y, 110);
    EXPECT_EQ(Video(0xA0000, 0x10000), before);
}

TEST(MouseDriver, TheRecordRoundTripsHideCounterPositionAndMasks) {
    M m;
    SetMode(0x03);
    Int33(0x00);
    Int33(0x0A, 0, 0x00FF, 0x4E00);   // text masks
    Int33(0x01);                      // shown
    Int33(0x04, 0, 80, 40);           // cell (10, 5)
    SaveRecord(RECORD);
    const std::vector<uint8_t> saved = M::Bytes(RECORD, MOUSE_RECORD_BYTES);
    EXPECT_EQ(TextCell(10, 5) >> 8, 0x4E);

    Int33(0x02);
    Int33(0x04, 0, 200, 100);
    Int33(0x0A, 0, 0x77FF, 0x7700);
    EXPECT_EQ(TextCell(10, 5) >> 8, 0x07);
    LoadRecord(RECORD);
    EXPECT_EQ(Where().x, 80);
    EXPECT_EQ(Where().y, 40);
    EXPECT_EQ(TextCell(10, 5) >> 8, 0x4E);   // visible again, with the restored masks
    SaveRecord(RECORD + 0x1000);
    EXPECT_EQ(M::Bytes(RECORD + 0x1000, MOUSE_RECORD_BYTES), saved);
}

TEST(MouseDriver, TheStackEntryTakesItsArgumentsByReference) {
    M m;
    Int33(0x00);
    Int33(0x04, 0, 100, 60);
    const uint16_t segment = MEMORY_ReadWord(0x33 * 4 + 2);
    ASSERT_EQ(MEMORY_ReadWord(0x33 * 4), 0x0010);
    // DS = 0; variables AX..DX at 0700h..0706h; push their offsets and call (S-1):0012h.
    MEMORY_WriteWord(0x700, 0x0003);
    for (uint32_t a = 0x702; a <= 0x706; a += 2) MEMORY_WriteWord(a, 0xAAAA);
    const uint8_t code[] = {0x1E, 0x31, 0xC0, 0x8E, 0xD8,   // push ds; xor ax, ax; mov ds, ax
                            0x68, 0x00, 0x07, 0x68, 0x02, 0x07, 0x68, 0x04, 0x07, 0x68, 0x06, 0x07,
                            0x9A, 0x12, 0x00, static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8),
                            0x1F, 0xCB};                    // pop ds; retf
    std::memcpy(MEMORY_HostBase() + 0x7C00, code, sizeof(code));
    const uint16_t sp = static_cast<uint16_t>(guest_regs.esp);
    M::FarCall(0, 0x7C00);
    EXPECT_EQ(static_cast<uint16_t>(guest_regs.esp), sp);
    EXPECT_EQ(MEMORY_ReadWord(0x700), 3);
    EXPECT_EQ(MEMORY_ReadWord(0x702), 0);
    EXPECT_EQ(MEMORY_ReadWord(0x704), 100);
    EXPECT_EQ(MEMORY_ReadWord(0x706), 60);
}

TEST(MouseDriver, DisablingRemovesTheCursorUntilEnabled) {
    M m;
    SetMode(0x03);
    MEMORY_WriteWord(0xB8000 + 2 * (80 * 12 + 40), 0x0741);
    Int33(0x00);
    Int33(0x01);
    EXPECT_EQ(TextCell(40, 12), 0x7041);
    Int33(0x1F);
    EXPECT_EQ(TextCell(40, 12), 0x0741);
    Int33(0x01);
    MOUSE_HostMoved(true, 8, 0, 0, 0);
    EXPECT_EQ(TextCell(40, 12), 0x0741);
    EXPECT_EQ(TextCell(41, 12) >> 8, 0x07);
    Int33(0x26);
    EXPECT_EQ(M::BX(), 0xFFFF);
    Int33(0x20);
    MOUSE_HostMoved(true, 8, 0, 0, 0);
    EXPECT_EQ(TextCell(42, 12) >> 8, 0x70);
}

// A record from guest memory with an event count past the queue, a NaN position, page 200 and a
// pending timer with nothing queued: events go on reaching the handler.
TEST(MouseDriver, AHostileRecordLeavesTheDriverWorking) {
    M m;
    M::LoadProgram("mouse_handler.bin", 0x7C00);
    M::FarCall(0, 0x7C00);
    SaveRecord(RECORD);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(MEMORY_HostBase() + RECORD + REC_X, &nan, 4);
    MEMORY_WriteByte(RECORD + REC_EVENTS, 0xC8);
    MEMORY_WriteByte(RECORD + REC_PAGE, 200);
    MEMORY_WriteByte(RECORD + REC_TIMER, 1);
    LoadRecord(RECORD);
    M::RunFor(200.0);   // the 32 events the count allows drain
    MEMORY_WriteWord(0x5FE, 0x600);
    Int33(0x1E);
    EXPECT_LE(M::BX(), 7);
    EXPECT_EQ(Where().x, 320);   // the NaN was refused
    for (int i = 0; i < 3; ++i) {
        MOUSE_HostButtonDown(0);
        MOUSE_HostButtonUp(0);
    }
    M::RunFor(50.0);
    EXPECT_EQ(MEMORY_ReadWord(0x5FE), 0x600 + 6 * 12);
    EXPECT_EQ(MEMORY_ReadWord(0x600), 0x02);
    EXPECT_EQ(MEMORY_ReadWord(0x60C), 0x04);
}

// ---- the event handler of INT 33h 0Ch ----

struct HandlerCall { uint16_t ax, bx, cx, dx, si, di; };
std::vector<HandlerCall> HandlerLog() {
    std::vector<HandlerCall> calls;
    for (uint32_t a = 0x600; a < MEMORY_ReadWord(0x5FE); a += 12)
        calls.push_back({MEMORY_ReadWord(a), MEMORY_ReadWord(a + 2), MEMORY_ReadWord(a + 4), MEMORY_ReadWord(a + 6),
                         MEMORY_ReadWord(a + 8), MEMORY_ReadWord(a + 10)});
    return calls;
}

TEST(MouseHandler, EachQueuedEventReachesTheHandlerAtMostEveryFiveMilliseconds) {
    M m;
    M::LoadProgram("mouse_handler.bin", 0x7C00);
    M::FarCall(0, 0x7C00);
    EXPECT_EQ(MEMORY_ReadWord(0x5FC), 0xFFFF);
    MOUSE_HostMoved(true, 16, 8, 0, 0);   // 336, 104; mickeys 16 and 8
    M::RunFor(6.0);
    MOUSE_HostButtonDown(0);
    MOUSE_HostMoved(true, 4, 4, 0, 0);   // merged: a button event waits
    MOUSE_HostButtonDown(1);
    MOUSE_HostButtonUp(0);
    MOUSE_HostButtonUp(1);
    MOUSE_HostButtonDown(2);
    MOUSE_HostButtonUp(2);
    M::RunFor(2.0);
    EXPECT_EQ(HandlerLog().size(), 2u);   // the motion, then the first press
    M::RunFor(4.0);
    EXPECT_EQ(HandlerLog().size(), 3u);
    M::RunFor(40.0);
    const std::vector<HandlerCall> calls = HandlerLog();
    ASSERT_EQ(calls.size(), 7u);
    const struct { uint16_t type, buttons; } expected[] = {
        {0x01, 0}, {0x02, 1}, {0x08, 3}, {0x04, 2}, {0x10, 0}, {0x20, 4}, {0x40, 0}};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].ax, expected[i].type) << i;
        EXPECT_EQ(calls[i].bx, expected[i].buttons) << i;
    }
    EXPECT_EQ(calls[0].cx, 336);
    EXPECT_EQ(calls[0].dx, 104);
    EXPECT_EQ(calls[0].si, 16);   // mickeys: motion x 1, y 2 per pixel
    EXPECT_EQ(calls[0].di, 8);
    EXPECT_EQ(calls[1].cx, 340);   // the position at delivery
    EXPECT_EQ(calls[1].dx, 106);
    EXPECT_EQ(calls[1].si, 20);
    M::RunFor(20.0);
    EXPECT_EQ(HandlerLog().size(), 7u);
}

TEST(MouseHandler, BeyondThirtyTwoWaitingEventsAreLost) {
    M m;
    M::LoadProgram("mouse_handler.bin", 0x7C00);
    M::FarCall(0, 0x7C00);
    for (int i = 0; i < 20; ++i) {
        MOUSE_HostButtonDown(1);
        MOUSE_HostButtonUp(1);
    }
    M::RunFor(300.0);
    const std::vector<HandlerCall> calls = HandlerLog();
    ASSERT_EQ(calls.size(), 32u);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].ax, i % 2 ? 0x10 : 0x08) << i;
    Int33(0x05, 1);
    EXPECT_EQ(M::BX(), 20);   // the counts go on
}

// ---- the PS/2 path of INT 15h C2h ----

struct Packet { uint16_t status, xd, yd; };
std::vector<Packet> Packets() {
    std::vector<Packet> p;
    for (uint32_t a = 0x600; a < MEMORY_ReadWord(0x5FE); a += 6)
        p.push_back({MEMORY_ReadWord(a), MEMORY_ReadWord(a + 2), MEMORY_ReadWord(a + 4)});
    return p;
}

// Single steps: the sensitivity factor (1.0003 at 50) applies only to larger ones, and the
// steps merge into one event while it waits.
void Steps(int n, float dx, float dy) {
    for (int i = 0; i < n; ++i) MOUSE_HostMoved(true, dx, dy, 0, 0);
}

TEST(MousePs2, TheCallbackGetsStatusAndDeltas) {
    M m;
    M::LoadProgram("mouse_ps2.bin", 0x7C00);
    M::FarCall(0, 0x7C00);
    EXPECT_EQ(MEMORY_ReadWord(0x5FA), 0);
    EXPECT_EQ(MEMORY_ReadWord(0x5FC), 0);
    Steps(1, 0, 0);   // the first packet reports from the position at the last mode set
    M::RunFor(10.0);
    const struct { int steps; float dx, dy; int button; Packet packet; } cases[] = {
        {300, -1, 0, -1, {0x08 | 0x10 | 0x40, 212, 0}},   // left by 300
        {10, 1, -1, -1, {0x08, 10, 10}},                  // y doubled: half a pixel per mickey
        {0, 0, 0, 0, {0x09, 0, 0}},                       // left button held
        {3, -1, 1, -1, {0x09 | 0x10 | 0x20, 253, 253}},
        {0, 0, 0, 1, {0x0B, 0, 0}},
        {300, 0, 1, -1, {0x0B | 0x20 | 0x80, 0, 212}},    // down by 300
    };
    for (const auto& c : cases) {
        MEMORY_WriteWord(0x5FE, 0x600);
        if (c.button >= 0) MOUSE_HostButtonDown(c.button);
        else Steps(c.steps, c.dx, c.dy);
        M::RunFor(10.0);
        const std::vector<Packet> p = Packets();
        ASSERT_EQ(p.size(), 1u) << c.steps;
        EXPECT_EQ(p[0].status, c.packet.status) << c.steps;
        EXPECT_EQ(p[0].xd, c.packet.xd) << c.steps;
        EXPECT_EQ(p[0].yd, c.packet.yd) << c.steps;
    }
}

// A long drag would leave a float position too coarse for single pixels; it runs on modulo 65536.
TEST(MousePs2, PositionsRunOnModulo65536) {
    M m;
    M::LoadProgram("mouse_ps2.bin", 0x7C00);
    M::FarCall(0, 0x7C00);
    MOUSE_HostMoved(true, 20000000.0f, 0, 0, 0);
    M::RunFor(10.0);
    const uint16_t far = Where().x;
    MEMORY_WriteWord(0x5FE, 0x600);
    MOUSE_HostMoved(true, 1, 0, 0, 0);
    M::RunFor(10.0);
    EXPECT_EQ(Where().x, static_cast<uint16_t>(far + 1));
    const std::vector<Packet> p = Packets();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].xd, 1);
    EXPECT_EQ(p[0].status, 0x08);
}

// ---- drawing ----

void FillPattern() {
    for (uint32_t i = 0; i < 64000; ++i) MEMORY_WriteByte(0xA0000 + i, 0x40 + i % 0x31);
}

void SolidCursor(int16_t hot_x, int16_t hot_y) {
    for (uint32_t i = 0; i < 16; ++i) {
        MEMORY_WriteWord(RECORD + 2 * i, 0x0000);
        MEMORY_WriteWord(RECORD + 32 + 2 * i, 0xFFFF);
    }
    M::SetES(RECORD >> 4);
    Int33(0x09, static_cast<uint16_t>(hot_x), static_cast<uint16_t>(hot_y), 0);
}

TEST(MouseCursor, ClippedAtTheLeftAndRightEdgesAndPutBack) {
    M m;
    SetMode(0x13);
    Int33(0x00);
    FillPattern();
    const std::vector<uint8_t> screen = Video(0xA0000, 64000);
    SolidCursor(5, 0);
    Int33(0x04, 0, 0, 50);
    Int33(0x01);
    std::vector<uint8_t> shown = screen;
    for (int y = 50; y < 66; ++y)
        for (int x = 0; x < 11; ++x) shown[y * 320 + x] = 0x0F;   // columns 5-15 of the sprite
    EXPECT_EQ(Video(0xA0000, 64000), shown);
    Int33(0x02);
    EXPECT_EQ(Video(0xA0000, 64000), screen);

    SolidCursor(0, 0);
    Int33(0x04, 0, 639, 100);   // 638 after the granularity, pixel 319: 15 columns cut
    Int33(0x01);
    shown = screen;
    for (int y = 100; y < 116; ++y) shown[y * 320 + 319] = 0x0F;
    EXPECT_EQ(Video(0xA0000, 64000), shown);
    Int33(0x02);
    EXPECT_EQ(Video(0xA0000, 64000), screen);
}

TEST(MouseCursor, TheDefaultArrowAndItsScreenMask) {
    M m;
    SetMode(0x13);
    Int33(0x00);
    FillPattern();
    const std::vector<uint8_t> screen = Video(0xA0000, 64000);
    Int33(0x04, 0, 200, 20);   // pixel 100
    Int33(0x01);
    // Row 1: screen mask 1FFFh, cursor mask 4000h: black, the arrow's pixel, then the screen.
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 21 * 320 + 100), 0x00);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 21 * 320 + 101), 0x0F);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 21 * 320 + 103), screen[21 * 320 + 103]);
    Int33(0x02);
    EXPECT_EQ(Video(0xA0000, 64000), screen);
}

TEST(MouseCursor, NothingOnAnotherPageThanTheDisplayPage) {
    M m;
    SetMode(0x0D);
    Int33(0x00);
    M::SetAX(0x0501);   // active page 1, the driver's page stays 0
    M::Int(0x10);
    auto pixels = [] {
        std::vector<uint8_t> v;
        for (uint8_t page = 0; page < 2; ++page)
            for (uint16_t y = 90; y < 120; ++y)
                for (uint16_t x = 150; x < 180; ++x) {
                    uint8_t c = 0xEE;
                    INT10_SamplePixel(x, y, page, c);
                    v.push_back(c);
                }
        return v;
    };
    INT10_PlotPixel(160, 100, 0, 3);
    INT10_PlotPixel(160, 100, 1, 5);
    const std::vector<uint8_t> before = pixels();
    Int33(0x01);
    MOUSE_HostMoved(true, 4, 4, 0, 0);
    EXPECT_EQ(pixels(), before);
    Int33(0x1D, 1);   // the display page now matches: drawn
    MOUSE_HostMoved(true, 4, 4, 0, 0);
    EXPECT_NE(pixels(), before);
}

std::vector<uint8_t> VgaRegisters() {
    std::vector<uint8_t> r;
    const uint8_t gc_index = IO_ReadByte(0x3CE), seq_index = IO_ReadByte(0x3C4);
    for (uint8_t i = 0; i < 9; ++i) {
        IO_WriteByte(0x3CE, i);
        r.push_back(IO_ReadByte(0x3CF));
    }
    IO_WriteByte(0x3C4, 2);
    r.push_back(IO_ReadByte(0x3C5));
    IO_WriteByte(0x3CE, gc_index);
    IO_WriteByte(0x3C4, seq_index);
    r.push_back(seq_index);
    return r;
}

// Graphics controller 3 (rotate and function), 5 (mode), 8 (bit mask), 1 (enable set/reset),
// and the sequencer's map mask.
void SetPlanarRegisters(uint8_t rotate, uint8_t mode, uint8_t bit_mask, uint8_t set_reset_enable, uint8_t map_mask) {
    const uint8_t gc[][2] = {{3, rotate}, {5, mode}, {8, bit_mask}, {1, set_reset_enable}};
    for (const auto& g : gc) {
        IO_WriteByte(0x3CE, g[0]);
        IO_WriteByte(0x3CF, g[1]);
    }
    IO_WriteByte(0x3C4, 2);
    IO_WriteByte(0x3C5, map_mask);
}

TEST(MouseCursor, APlanarDrawLeavesTheProgramsRegisters) {
    M m;
    SetMode(0x12);
    Int33(0x00);
    INT10_PlotPixel(320, 240, 0, 9);
    const auto around = [] {
        std::vector<uint8_t> v;
        for (uint16_t y = 236; y < 260; ++y)
            for (uint16_t x = 316; x < 340; ++x) {
                uint8_t c = 0;
                INT10_SamplePixel(x, y, 0, c);
                v.push_back(c);
            }
        return v;
    };
    const std::vector<uint8_t> before = around();
    // The program's write mode 2, XOR, bit mask 3Ch, map mask 05h, sequencer index 4.
    SetPlanarRegisters(0x18, 0x02, 0x3C, 0x0F, 0x05);
    IO_WriteByte(0x3C4, 4);
    const std::vector<uint8_t> registers = VgaRegisters();
    Int33(0x01);
    EXPECT_EQ(VgaRegisters(), registers);
    Int33(0x02);
    EXPECT_EQ(VgaRegisters(), registers);
    // Back to plain writes to look: every covered pixel is as it was.
    SetPlanarRegisters(0, 0, 0xFF, 0, 0x0F);
    EXPECT_EQ(around(), before);
}

TEST(MouseCursor, TheTextCursorInvertsTheCellAndKeepsTheCharacter) {
    M m;
    SetMode(0x03);
    Int33(0x00);
    MEMORY_WriteWord(0xB8000 + 2 * (80 * 3 + 5), 0x0741);
    MEMORY_WriteWord(0xB8000 + 2 * (80 * 3 + 6), 0x8742);
    Int33(0x04, 0, 40, 24);
    Int33(0x01);
    EXPECT_EQ(TextCell(5, 3), 0x7041);
    Int33(0x04, 0, 48, 24);
    EXPECT_EQ(TextCell(5, 3), 0x0741);
    EXPECT_EQ(TextCell(6, 3), 0x7042);
    Int33(0x02);
    EXPECT_EQ(TextCell(6, 3), 0x8742);
}

TEST(MouseCursor, RangesBeyondTheScreenTouchNothingOutsideThePage) {
    M m;
    SetMode(0x03);
    Int33(0x00);
    const std::vector<uint8_t> memory = Video(0xB8000, 0x8000);
    Int33(0x07, 0, 0xFF00, 3000);   // -256 .. 3000
    Int33(0x08, 0, 0xFF00, 3000);
    Int33(0x01);
    const struct { int16_t x, y; } places[] = {{2000, 100}, {100, 2000}, {-100, 50}, {50, -100}, {2900, 2900},
                                               {640, 100}, {100, 200}};
    for (const auto& p : places) {
        Int33(0x04, 0, static_cast<uint16_t>(p.x), static_cast<uint16_t>(p.y));
        EXPECT_EQ(Video(0xB8000, 0x8000), memory) << p.x << "," << p.y;
    }
    Int33(0x04, 0, 639, 199);   // the last cell is drawn
    EXPECT_EQ(TextCell(79, 24) >> 8, 0x70);
    Int33(0x04, 0, 2000, 2000);
    EXPECT_EQ(Video(0xB8000, 0x8000), memory);
}

}  // namespace
