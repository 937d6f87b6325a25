// The system BIOS as guest code sees it: the data area and ROM after start-up, and the services
// called through their vectors on the normal core with emulated time running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "bios/bios.h"
#include "bios/bios_support.h"
#include "chipset/cmos.h"
#include "chipset/joystick.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "processor/cpu.h"
#include "machine/config.h"
#include "machine/runloop.h"

namespace {

constexpr uint64_t CF = 0x1, ZF = 0x40;
// About 54.925 ms, which gives the familiar 18.2 ticks a second.
constexpr double TICK_MS = 65536.0 / 1193.182;   // one period of the timer's counter 0

// Port 70h selects the register and port 71h then reads it, so the two accesses must stay in this
// order.
uint8_t CmosRegister(uint8_t reg) {
    IO_WriteByte(0x70, reg);
    return IO_ReadByte(0x71);
}

std::string Text(uint32_t a, size_t n) {
    const auto b = BiosMachine::Bytes(a, n);
    return std::string(b.begin(), b.end());
}

TEST(BiosStartUp, DataAreaRomAndVectors) {
    BiosMachine m;
    // Equipment: maths coprocessor, pointing device, 80x25 colour, game
    // port, COM1 and COM2 (the default dummies), no printer found (reported as 3).
    EXPECT_EQ(m.Word(0x410), 0x0002 | 0x0004 | 0x0020 | 0x0400 | 0x1000 | 0xC000);
    // CMOS register 14h repeats the low byte of the equipment word, here 0x26.
    EXPECT_EQ(CmosRegister(0x14), m.Byte(0x410));
    EXPECT_EQ(m.Word(0x400), 0x3F8);
    EXPECT_EQ(m.Word(0x402), 0x2F8);
    EXPECT_EQ(m.Word(0x404), 0);
    EXPECT_EQ(m.Word(0x413), 640);
    EXPECT_EQ(m.Word(0x415), 0);
    EXPECT_LT(m.Dword(0x46C), 0x1800B0u);   // DOS has set it to the time of day
    EXPECT_EQ(m.Bytes(0x478, 3), std::vector<uint8_t>(3, 1));
    EXPECT_EQ(m.Bytes(0x47C, 4), std::vector<uint8_t>(4, 1));
    // Head and tail of the keyboard buffer are equal, which means empty. The bounds checked below,
    // 1Eh to 3Eh, leave 32 bytes, or 16 two-byte keys.
    EXPECT_EQ(m.Word(0x41A), 0x1E);
    EXPECT_EQ(m.Word(0x41C), 0x1E);
    EXPECT_EQ(m.Word(0x480), 0x1E);
    EXPECT_EQ(m.Word(0x482), 0x3E);
    EXPECT_EQ(m.Byte(0x417), 0);
    EXPECT_EQ(m.Byte(0x496), 0x10);
    EXPECT_EQ(m.Byte(0x497), 0x10);

    EXPECT_EQ(Text(0xFE00E, 24), "IBM COMPATIBLE 486 BIOS ");
    EXPECT_EQ(Text(0xFE061, 20), "Velmor FakeBIOS v1.0");
    EXPECT_EQ(Text(0xFFFF5, 8), "01/01/92");
    EXPECT_EQ(m.Byte(0xFFFFE), 0xFC);
    EXPECT_EQ(m.Byte(0xFFFFF), 0x55);
    EXPECT_EQ(m.Byte(0xFFF53), 0xCF);
    // The reset entry jumps to where INT 19h and INT 18h lead.
    EXPECT_EQ(m.Byte(0xFFFF0), 0xEA);
    // The dword after the EAh opcode is the far jump's operand, offset first and then segment. A
    // vector has the same layout, so the two compare directly.
    EXPECT_EQ(m.Dword(0xFFFF1), m.Dword(4 * 0x19));
    EXPECT_EQ(m.Dword(4 * 0x18), m.Dword(4 * 0x19));
    EXPECT_EQ(m.Dword(4 * 0x08), 0xF000FEA5u);
    EXPECT_EQ(m.Dword(4 * 0x09), 0xF000E987u);
    EXPECT_EQ(m.Dword(4 * 0x0A), 0xF000FF55u);
    const uint32_t v12 = m.Dword(4 * 0x12);
    // Turns the vector into a physical address, segment times 16 plus offset, and looks at the
    // word 18 bytes into the handler.
    EXPECT_EQ(m.Word((v12 >> 16) * 16 + (v12 & 0xFFFF) + 18), 0x0020);

    // The video BIOS has set the 80x25 colour text mode, with an empty screen.
    EXPECT_EQ(m.Byte(0x449), 0x03);
    EXPECT_EQ(m.Word(0x44A), 80);
    EXPECT_EQ(m.Byte(0x484), 24);
    EXPECT_EQ(m.Word(0x463), 0x3D4);
    for (uint32_t cell = 0; cell < 80 * 25; ++cell) {
        // A text cell is two bytes, the character at the even address and its colour at the odd
        // one.
        const uint8_t c = MEMORY_ReadByte(0xB8000 + 2 * cell), a = MEMORY_ReadByte(0xB8001 + 2 * cell);
        if (c != ' ' || a != 0x07) {
            ADD_FAILURE() << "cell " << cell << " holds " << +c << " in colour " << +a;
            // One report is enough; a wrong screen could otherwise give 2000 failures.
            break;
        }
    }

    BiosMachine::Int(0x11);
    EXPECT_EQ(m.AX(), m.Word(0x410));
    BiosMachine::Int(0x12);
    EXPECT_EQ(m.AX(), 640);
}

TEST(BiosStartUp, MachineKindsChangeModelMemoryAndVideoBits) {
    // The two sizes are the words at 40:13 and 40:15, in KB. video_bits is the equipment word
    // masked with 0x30: 0x20 for 80-column colour, 0x30 for monochrome.
    struct Case { const char* machine; uint8_t model; uint16_t memory_kb, pcjr_kb, video_bits; };
    const Case cases[] = {
        {"svga_s3", 0xFC, 640, 0, 0x20}, {"hercules", 0xFC, 640, 0, 0x30},
        {"tandy", 0xFF, 608, 640, 0x20}, {"pcjr", 0xFD, 640, 640, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        BiosMachine m(std::string("[velmor]\nmachine=") + c.machine + "\n");
        EXPECT_EQ(m.Byte(0xFFFFE), c.model);
        EXPECT_EQ(m.Word(0x413), c.memory_kb);
        EXPECT_EQ(m.Word(0x415), c.pcjr_kb);
        EXPECT_EQ(m.Word(0x410) & 0x30, c.video_bits);
        m.SetAX(0xC000);
        EXPECT_EQ(BiosMachine::Int(0x15) & CF, 0u);
        // The model byte is at offset 2 of the table INT 15h C0h returns, after its length word.
        // It has to agree with the one at the end of the ROM.
        EXPECT_EQ(m.Byte(m.ES() * 16 + 2), c.model);
    }
}

// Answers reads of the ports a test marks present; unmarked ports float.
bool present_ports[0x400];
// A floating port reads as FFh, so a zero is enough to look like an adapter. The index is the port
// number itself, which stays below the array's 0x400 entries for the three ranges installed here.
uint32_t PrinterPortRead(uint32_t port, uint32_t) { return present_ports[port] ? 0x00 : 0xFF; }

// Each row marks the ports that answer and gives the table expected at 40:08. The order is 378h,
// 278h, 3BCh when the first two answer, but 3BCh comes before 278h when 378h is silent, and found
// ports are packed to the front with zeros after them.
TEST(BiosStartUp, PrinterProbeFillsTheTableInAdapterOrder) {
    struct Case { std::vector<uint16_t> answering; uint16_t lpt[3]; uint16_t bits; };
    const Case cases[] = {
        {{}, {0, 0, 0}, 3},
        {{0x378, 0x278}, {0x378, 0x278, 0}, 1},
        {{0x378, 0x278, 0x3BC}, {0x378, 0x278, 0x3BC}, 3},
        {{0x378, 0x3BC}, {0x378, 0x3BC, 0}, 1},
        {{0x3BC, 0x278}, {0x3BC, 0x278, 0}, 1},
        {{0x279}, {0x278, 0, 0}, 3},   // the status port alone answering counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.answering.size() << " answering, first " << std::hex
                                        << (c.answering.empty() ? 0 : c.answering[0]));
        BiosMachine m;
        std::memset(present_ports, 0, sizeof(present_ports));
        for (uint16_t p : c.answering) present_ports[p] = true;
        IO_readHandler ports[3];
        // Two ports from each of 378h and 278h and three from 3BCh are covered, so the status port
        // next to the base can answer alone, as 279h does in the last row.
        ports[0].Install(0x378, PrinterPortRead, IO_WIDTH_BYTE, 2);
        ports[1].Install(0x278, PrinterPortRead, IO_WIDTH_BYTE, 2);
        ports[2].Install(0x3BC, PrinterPortRead, IO_WIDTH_BYTE, 3);
        // Build the BIOS again with the ports in place.
        Section* joystick = m.builder().config().FindSection("joystick");
        // Tear-down has to come before set-up. The machine was built before the fake ports
        // existed, so only this second set-up can find them.
        joystick->RunDestroyFunctions(true);
        joystick->RunInitFunctions(true);
        for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(m.Word(0x408 + 2 * i), c.lpt[i]) << "LPT" << i + 1;
        EXPECT_EQ(m.Word(0x410) >> 14, c.bits);
        EXPECT_EQ(CmosRegister(0x14), m.Byte(0x410));
        // Frees the ranges before the next row installs its handlers on the same ports.
        for (IO_readHandler& h : ports) h.Uninstall();
    }
}

TEST(BiosServices, ComPortsArePublishedWithTheirCount) {
    BiosMachine m;
    const uint16_t before = m.Word(0x410);
    // The second port is missing on purpose: its table entry must stay zero and the later ports
    // must keep their places.
    BIOS_PublishComPorts(0x3F8, 0, 0x3E8, 0x2E8);
    EXPECT_EQ(m.Word(0x400), 0x3F8);
    EXPECT_EQ(m.Word(0x402), 0);
    EXPECT_EQ(m.Word(0x404), 0x3E8);
    EXPECT_EQ(m.Word(0x406), 0x2E8);
    // Bits 9 to 11 hold the number of serial ports. Three are non-zero here, so the field becomes
    // 3 << 9, or 0x0600, and the other bits keep their values.
    EXPECT_EQ(m.Word(0x410), (before & ~0x0E00) | 3 << 9);
    EXPECT_EQ(CmosRegister(0x14), m.Byte(0x410));
}

// Reads the tick count through INT 1Ah AH=0, high word in CX and low word in DX. The read has a
// side effect: it clears the midnight flag returned in AL, so a second call reports 0.
uint32_t TicksFromInt1a(uint8_t* midnight = nullptr) {
    BiosMachine::SetAX(0x0000);
    BiosMachine::Int(0x1A);
    if (midnight) *midnight = static_cast<uint8_t>(BiosMachine::AX());
    return static_cast<uint32_t>(BiosMachine::CX()) << 16 | BiosMachine::DX();
}

TEST(BiosTime, TheTickCountsAt18HzOfEmulatedTime) {
    BiosMachine m;
    m.SetAX(0x0100);   // count from 0
    m.SetCX(0);
    m.SetDX(0);
    BiosMachine::Int(0x1A);
    while (m.Dword(0x46C) == 0) BiosMachine::RunFor(0.05);
    // Both ends of the measurement lie just after a tick, found in steps of 0.05 ms. Ten periods
    // are about 549.25 ms, and measuring from a random point could be off by almost a whole
    // period.
    const double start = PIC_CurrentMs();   // just after a tick
    const uint32_t first = m.Dword(0x46C);
    while (m.Dword(0x46C) < first + 10) BiosMachine::RunFor(0.05);
    EXPECT_NEAR(PIC_CurrentMs() - start, 10 * TICK_MS, 1.0);
    // The extra millisecond puts the end clear of the tick's edge. With the ten ticks already
    // waited for, the count must be first + 30.
    BiosMachine::RunFor(20 * TICK_MS + 1.0);
    EXPECT_EQ(TicksFromInt1a(), first + 30);
}

TEST(BiosTime, TheCountWrapsAtMidnightAndReportsItOnce) {
    struct Case { uint32_t set_to; };
    // 0x1800B0 is 1573040, the ticks in a day. The rows are the last valid count, the first one
    // past it and the largest dword; the next tick must take each of them to 0.
    for (const Case c : {Case{0x1800AF}, Case{0x1800B0}, Case{0xFFFFFFFF}}) {
        SCOPED_TRACE(c.set_to);
        BiosMachine m;
        m.SetAX(0x0100);
        m.SetCX(static_cast<uint16_t>(c.set_to >> 16));
        m.SetDX(static_cast<uint16_t>(c.set_to));
        BiosMachine::Int(0x1A);
        EXPECT_EQ(m.Dword(0x46C), c.set_to);
        // One period holds one tick wherever in the period the run starts.
        BiosMachine::RunFor(TICK_MS);
        // A value the service does not return here, so the result below must have come from the
        // call.
        uint8_t midnight = 0xEE;
        EXPECT_EQ(TicksFromInt1a(&midnight), 0u);
        EXPECT_EQ(midnight, 1);
        EXPECT_EQ(m.Byte(0x470), 0);   // reading it cleared it
        EXPECT_EQ(TicksFromInt1a(&midnight), 0u);
        EXPECT_EQ(midnight, 0);
    }
    // Setting the time clears a flag nobody read.
    BiosMachine m;
    // Plants an unread flag, which the set-time call must clear.
    MEMORY_WriteByte(0x470, 1);
    m.SetAX(0x0100);
    m.SetCX(0);
    m.SetDX(5);
    BiosMachine::Int(0x1A);
    uint8_t midnight = 0xEE;
    EXPECT_EQ(TicksFromInt1a(&midnight), 5u);
    EXPECT_EQ(midnight, 0);
}

// A fixed local time for the CMOS clock. tm_year counts from 1900 and tm_mon from 0, so 126 and 11
// mean December 2026.
void NewYearsEve(std::tm& t) {
    t = std::tm{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
}

TEST(BiosTime, ClockAndDateComeFromTheCmosInBcd) {
    BiosMachine m;
    CMOS_SetLocalTimeSource(NewYearsEve);
    m.SetAX(0x0200);
    EXPECT_EQ(BiosMachine::Int(0x1A) & CF, 0u);
    // BCD digits read like decimal ones in hex: CH is hour 23h, CL minute 59h and DH second 58h.
    // The date comes back the same way, century and year in CX, month and day in DX.
    EXPECT_EQ(m.CX(), 0x2359);
    EXPECT_EQ(m.DX(), 0x5800);
    m.SetAX(0x0400);
    EXPECT_EQ(BiosMachine::Int(0x1A) & CF, 0u);
    EXPECT_EQ(m.CX(), 0x2026);
    EXPECT_EQ(m.DX(), 0x1231);
    m.SetAX(0xB100);
    EXPECT_NE(BiosMachine::Int(0x1A) & CF, 0u);
    // Puts the normal source back so that the fixed date does not reach later tests.
    CMOS_SetLocalTimeSource(nullptr);
}

// INT 15h with AH and optional CX:DX; returns the flags.
uint64_t Int15(uint16_t ax, uint16_t cx = 0, uint16_t dx = 0) {
    BiosMachine::SetAX(ax);
    BiosMachine::SetCX(cx);
    BiosMachine::SetDX(dx);
    return BiosMachine::Int(0x15);
}

TEST(BiosWait, Int15_86WaitsTheAskedEmulatedTime) {
    struct Case { uint32_t us; };
    for (const Case c : {Case{1000}, Case{50000}, Case{250000}}) {
        SCOPED_TRACE(c.us);
        BiosMachine m;
        BiosMachine::RunFor(3.3);   // start off the clock's period
        // Snapshots of conventional memory that the wait must leave alone. The gap from 0x6500 to
        // 0x8000 is left out because the stack grows down from 0x7000 and changes during the call.
        std::vector<uint8_t> low = m.Bytes(0x500, 0x6000), high = m.Bytes(0x8000, 0x98000);
        const double start = PIC_CurrentMs();
        // The time is passed as CX:DX in microseconds: 250000 is 0x3D090, so CX is 3 and DX is
        // 0xD090.
        EXPECT_EQ(Int15(0x8600, static_cast<uint16_t>(c.us >> 16), static_cast<uint16_t>(c.us)) & CF, 0u);
        // Whole periods of 1024 Hz, each counted as 997 us.
        const double periods = std::ceil(c.us / 997.0);
        EXPECT_NEAR(PIC_CurrentMs() - start, periods * 1000.0 / 1024.0, 1.0);
        EXPECT_EQ(m.Byte(0x4A0), 0);
        EXPECT_EQ(m.Dword(0x49C), 0u);
        EXPECT_EQ(m.Byte(0x4A1), 0x80);
        EXPECT_EQ(CmosRegister(0x0B) & 0x40, 0);   // periodic interrupt off again
        EXPECT_EQ(m.Bytes(0x500, 0x6000), low);
        EXPECT_EQ(m.Bytes(0x8000, 0x98000), high);
    }
}

TEST(BiosWait, AWaitStaysActiveUntilTheNextClockInterrupt) {
    BiosMachine m;
    // A wait of zero returns at once but leaves the active flag at 40:A0 set. Until the clock
    // interrupt clears it, further waits are refused, with AH 83h from function 86h and 80h from
    // function 83h.
    EXPECT_EQ(Int15(0x8600, 0, 0) & CF, 0u);
    EXPECT_EQ(m.Byte(0x4A0), 1);
    EXPECT_NE(Int15(0x8600, 0, 100) & CF, 0u);
    EXPECT_EQ(m.AX() >> 8, 0x83);
    EXPECT_NE(Int15(0x8300, 0, 100) & CF, 0u);
    EXPECT_EQ(m.AX() >> 8, 0x80);
    // Longer than one 1024 Hz period (0.977 ms), so a clock interrupt must fall within it.
    BiosMachine::RunFor(1.0);
    EXPECT_EQ(m.Byte(0x4A0), 0);
    EXPECT_EQ(Int15(0x8600, 0, 100) & CF, 0u);
}

TEST(BiosWait, EventWaitSetsTheCallersFlagAndCanBeCancelled) {
    BiosMachine m;
    MEMORY_WriteByte(0x20005, 0x01);
    m.SetES(0x2000);
    m.SetBX(0x0005);
    EXPECT_EQ(Int15(0x8300, 0, 10000) & CF, 0u);   // 10 ms
    // The caller's flag address is kept as a far pointer, 2000:0005, which is physical 0x20005.
    EXPECT_EQ(m.Dword(0x498), 0x20000005u);
    BiosMachine::RunFor(5.0);
    EXPECT_EQ(m.Byte(0x20005), 0x01);
    // 10000 us takes 11 periods, which end between 9.77 and 10.74 ms depending on the phase. The
    // flag must still be untouched at 5 ms and be set by 11 ms.
    BiosMachine::RunFor(6.0);
    // Only bit 7 is added; the 01h the caller had there survives.
    EXPECT_EQ(m.Byte(0x20005), 0x81);
    EXPECT_EQ(m.Byte(0x4A0), 0);

    MEMORY_WriteByte(0x20005, 0);
    EXPECT_EQ(Int15(0x8300, 0, 2000) & CF, 0u);
    EXPECT_EQ(Int15(0x8301) & CF, 0u);   // cancel
    EXPECT_EQ(m.Byte(0x4A0), 0);
    EXPECT_EQ(CmosRegister(0x0B) & 0x40, 0);
    // The cancelled wait would have ended within 3 ms, so a wait still running would show in the
    // flag by now.
    BiosMachine::RunFor(5.0);
    EXPECT_EQ(m.Byte(0x20005), 0);
}

// A block-move descriptor table at 0780:0000 with the source and destination bases.
void DescriptorTable(uint32_t source, uint32_t dest) {
    constexpr uint32_t TABLE = 0x7800;
    // Clears all six 8-byte entries, so nothing remains from an earlier table at this address.
    for (uint32_t i = 0; i < 0x30; ++i) MEMORY_WriteByte(TABLE + i, 0);
    // A base is stored in two parts: 0xFFFFF000 becomes 0xFFF000 here and FFh in the byte at 16h.
    // The destination entry follows the same pattern 8 bytes further on.
    MEMORY_WriteDword(TABLE + 0x12, source & 0xFFFFFF);
    MEMORY_WriteByte(TABLE + 0x16, source >> 24);
    MEMORY_WriteDword(TABLE + 0x1A, dest & 0xFFFFFF);
    MEMORY_WriteByte(TABLE + 0x1E, dest >> 24);
    // The table must lie on a 16-byte boundary, since ES:SI is passed with SI at 0.
    BiosMachine::SetES(TABLE >> 4);
    BiosMachine::SetSI(0);
}

TEST(BiosBlockMove, CopiesAcrossTheOneMegabyteLineWithA20Off) {
    BiosMachine m;
    MEMORY_SwitchA20(false);
    for (uint32_t i = 0; i < 0x200; ++i) MEMORY_HostBase()[0x20000 + i] = static_cast<uint8_t>(i * 7 + 1);
    // With A20 off, an ordinary access to 0x100000 lands on address 0. A copy that wrapped would
    // therefore overwrite these bytes, the vector table.
    const std::vector<uint8_t> low = m.Bytes(0, 0x400);
    DescriptorTable(0x20000, 0x100000);
    // CX counts words, so 0x100 moves 0x200 bytes.
    EXPECT_EQ(Int15(0x8700, 0x100) & CF, 0u);
    EXPECT_EQ(m.AX(), 0);
    EXPECT_EQ(m.Bytes(0x100000, 0x200), m.Bytes(0x20000, 0x200));
    EXPECT_EQ(m.Byte(0x100200), 0);   // CX words, no more
    EXPECT_EQ(m.Bytes(0, 0x400), low);   // nothing wrapped onto the first megabyte
    EXPECT_FALSE(MEMORY_IsA20On());

    // And back down, from above the line.
    DescriptorTable(0x100000, 0x40000);
    EXPECT_EQ(Int15(0x8700, 0x80) & CF, 0u);
    EXPECT_EQ(m.Bytes(0x40000, 0x100), m.Bytes(0x20000, 0x100));
}

TEST(BiosBlockMove, AddressesOutsideGuestRamAreBounded) {
    BiosMachine m("[velmor]\nmemsize=2\n");
    // A non-zero fill, so the zeros expected below can only come from the copy.
    std::memset(MEMORY_HostBase() + 0x50000, 0xAB, 0x1000);
    // From beyond RAM into RAM: zeros arrive. Into far addresses: nothing is written anywhere.
    DescriptorTable(0xFFFFF000, 0x50000);
    EXPECT_EQ(Int15(0x8700, 0x800) & CF, 0u);
    EXPECT_EQ(m.Bytes(0x50000, 0x1000), std::vector<uint8_t>(0x1000, 0));
    // Everything above the data area and the stack, which interrupts meanwhile may change.
    constexpr uint32_t FROM = 0x8000, TO = 2 * 1024 * 1024;
    // Taken after the first copy, so its zeros are part of the picture the later copies are
    // compared with.
    const std::vector<uint8_t> all = m.Bytes(FROM, TO - FROM);
    DescriptorTable(0x20000, 0x7F000000);
    EXPECT_EQ(Int15(0x8700, 0xFFFF) & CF, 0u);
    // 0x1000 words are 0x2000 bytes, but only 0x1000 bytes remain between 0x1FF000 and the 2 MB
    // end. The copy must stop there.
    DescriptorTable(0x20000, 0x1FF000);   // runs off the end of RAM
    for (uint32_t i = 0; i < 0x1000; ++i) MEMORY_HostBase()[0x20000 + i] = 0x5A;
    EXPECT_EQ(Int15(0x8700, 0x1000) & CF, 0u);
    // Index 0 stands for address 0x8000, so 0x20000 is found at 0x18000. The source range is
    // patched as well, because the test itself filled it after the snapshot.
    std::vector<uint8_t> expected = all;
    std::memset(expected.data() + 0x20000 - FROM, 0x5A, 0x1000);
    std::memset(expected.data() + 0x1FF000 - FROM, 0x5A, 0x1000);
    const std::vector<uint8_t> now = m.Bytes(FROM, TO - FROM);
    // Finds the first differing address, which tells more than a dump of two vectors of almost 2
    // MB.
    const auto diff = std::mismatch(now.begin(), now.end(), expected.begin());
    EXPECT_TRUE(diff.first == now.end()) << "first difference at " << std::hex << FROM + (diff.first - now.begin());
}

TEST(BiosServices, ExtendedMemoryIsHiddenWhileAManagerIsInstalled) {
    BiosMachine m("[dos]\nxms=false\nems=false\n");   // 16 MB, no manager yet
    EXPECT_EQ(Int15(0x8800) & CF, 0u);
    // INT 15h 88h reports KB above the first megabyte: 16 MB less 1 MB gives 15360.
    EXPECT_EQ(m.AX(), 15 * 1024);
    BIOS_NoteMemoryManager(true);
    // Managers are counted, not just flagged: after two installs one removal must still leave the
    // memory hidden.
    BIOS_NoteMemoryManager(true);
    Int15(0x8800);
    EXPECT_EQ(m.AX(), 0);
    BIOS_NoteMemoryManager(false);
    Int15(0x8800);
    EXPECT_EQ(m.AX(), 0);
    BIOS_NoteMemoryManager(false);
    // One removal too many. If the count went to -1, the install that follows would bring it only
    // to 0 and the memory would stay visible.
    BIOS_NoteMemoryManager(false);   // never below none
    Int15(0x8800);
    EXPECT_EQ(m.AX(), 15 * 1024);
    BIOS_NoteMemoryManager(true);
    Int15(0x8800);
    EXPECT_EQ(m.AX(), 0);
}

TEST(BiosServices, ConfigurationTableIsBuiltOnceAndKept) {
    BiosMachine m;
    m.SetBX(0x1234);
    EXPECT_EQ(Int15(0xC000) & CF, 0u);
    const uint16_t segment = m.ES();
    EXPECT_GE(segment, 0xC800);
    EXPECT_LT(segment, 0xD000);
    EXPECT_EQ(m.BX(), 0);
    EXPECT_EQ(m.AX() >> 8, 0);
    // The leading word, 8, gives the number of bytes after it, so the whole table is 10 bytes
    // long.
    EXPECT_EQ(m.Bytes(segment * 16, 10), (std::vector<uint8_t>{8, 0, 0xFC, 0x00, 0x01, 0x70, 0x40, 0, 0, 0}));
    // Cleared so that the segment seen afterwards must come from the second call.
    m.SetES(0);
    Int15(0xC000);
    EXPECT_EQ(m.ES(), segment);
}

TEST(BiosServices, Int15AnswersAsTheTableSays) {
    struct Case { const char* machine; uint16_t ax; bool carry; uint8_t ah; bool zf_cleared; };
    const Case cases[] = {
        {"svga_s3", 0x2400, true, 0x86, true}, {"tandy", 0x2400, true, 0x86, false},
        {"svga_s3", 0xC300, true, 0x86, false}, {"svga_s3", 0x9000, false, 0x00, false},
        {"svga_s3", 0x91FB, false, 0x00, false}, {"svga_s3", 0x4F1E, true, 0x4F, false},
        {"svga_s3", 0xC400, true, 0xC4, false}, {"svga_s3", 0x0600, false, 0x06, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " AX=" << std::hex << c.ax);
        BiosMachine m(std::string("[velmor]\nmachine=") + c.machine + "\n");
        guest_regs.flags = 0x202 | ZF;   // the stub returns these flags, changed by the handler
        // Int15 sets AX, CX and DX but leaves the flags alone, so ZF is still set when the handler
        // starts. Just the first row expects it cleared.
        const uint64_t flags = Int15(c.ax);
        EXPECT_EQ((flags & CF) != 0, c.carry);
        EXPECT_EQ(m.AX() >> 8, c.ah);
        EXPECT_EQ((flags & ZF) == 0, c.zf_cleared);
    }
}

TEST(BiosServices, PointingDeviceWithoutADriver) {
    struct Case { uint16_t ax, bx; bool carry; uint8_t ah; uint16_t bx_out; };
    const Case cases[] = {
        {0xC200, 0x0100, true, 0x05, 0x0100},    // enable refused: no callback set
        {0xC200, 0x0000, false, 0x00, 0x0000},   // disable
        {0xC200, 0x0200, true, 0x01, 0x0200},
        {0xC201, 0x0000, false, 0x00, 0x00AA},   // reset
        {0xC204, 0x1234, false, 0x00, 0x0034},   // device type in BH
        {0xC206, 0x0300, true, 0x01, 0x0300},
        {0xC206, 0x0200, false, 0x00, 0x0200},
        {0xC208, 0x0000, true, 0x01, 0x0000},
    };
    BiosMachine m;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "AX=" << c.ax << " BX=" << c.bx);
        // Set before the call because Int15 does not load BX itself.
        m.SetBX(c.bx);
        const uint64_t flags = Int15(c.ax);
        EXPECT_EQ((flags & CF) != 0, c.carry);
        EXPECT_EQ(m.AX() >> 8, c.ah);
        EXPECT_EQ(m.BX(), c.bx_out);
    }
}

TEST(BiosServices, JoystickThroughInt15_84) {
    BiosMachine m;
    // DX selects the subfunction: 0 reads the buttons, 1 the four axis positions in AX, BX, CX and
    // DX. With no stick present both return with carry set.
    EXPECT_NE(Int15(0x8400, 0, 0) & CF, 0u);
    EXPECT_EQ(m.AX(), 0x00F0);
    EXPECT_EQ(m.DX(), 0x0201);
    EXPECT_NE(Int15(0x8400, 0, 1) & CF, 0u);
    EXPECT_EQ(m.AX(), 0);

    // Only the second stick is present, so its axes arrive in CX and DX while AX and BX stay 0.
    // The expected readings fit 128 + 127 * position cut to a whole number: -1 gives 1, 0 gives
    // 128, 0.5 gives 191 and 1 gives 255.
    JOYSTICK_SetPresent(1, true);
    JOYSTICK_SetAxisX(1, 1.0f);
    JOYSTICK_SetAxisY(1, -1.0f);
    EXPECT_EQ(Int15(0x8400, 0, 1) & CF, 0u);
    EXPECT_EQ(m.AX(), 0);
    EXPECT_EQ(m.BX(), 0);
    EXPECT_EQ(m.CX(), 255);
    EXPECT_EQ(m.DX(), 1);
    JOYSTICK_SetPresent(0, true);
    JOYSTICK_SetAxisX(0, 0.0f);
    JOYSTICK_SetAxisY(0, 0.5f);
    EXPECT_EQ(Int15(0x8400, 0, 1) & CF, 0u);
    EXPECT_EQ(m.AX(), 128);
    EXPECT_EQ(m.BX(), 191);
    JOYSTICK_SetButtonState(0, 0, true);
    EXPECT_EQ(Int15(0x8400, 0, 0) & CF, 0u);
    EXPECT_EQ(m.AX() & 0xFF, IO_ReadByte(0x201) & 0xF0);
    EXPECT_EQ(m.AX() & 0x10, 0);   // a pressed button reads 0
}

TEST(BiosSerial, SendTimesOutWhenTheModemNeverAnswers) {
    BiosMachine m;   // COM1 is a dummy: DSR and CTS stay low
    // AH=1 sends the character in AL, 41h, to the port numbered in DX. The timeout shows as bit 15
    // of AX after about one emulated second, while carry stays clear.
    m.SetAX(0x0141);
    m.SetDX(0);
    const double start = PIC_CurrentMs();
    EXPECT_EQ(BiosMachine::Int(0x14) & CF, 0u);
    EXPECT_NE(m.AX() & 0x8000, 0);
    EXPECT_NEAR(PIC_CurrentMs() - start, 1000.0, 2.0);

    m.SetAX(0x00E3);   // 9600 baud, 8N1
    EXPECT_EQ(BiosMachine::Int(0x14) & CF, 0u);
    // Bit 7 of the line control register maps the divisor onto 3F8h, so the value can be read
    // there. It is cleared again afterwards to bring the data register back.
    IO_WriteByte(0x3FB, 0x83);
    EXPECT_EQ(IO_ReadByte(0x3F8), 12);   // divisor 115200 / 9600
    IO_WriteByte(0x3FB, 0x03);
}

TEST(BiosSerial, AbsentPortsAndBadCallsChangeNothing) {
    BiosMachine m;
    struct Case { uint16_t ax, dx; };
    // The rows are a port whose table entry is 0, a port number past the four-entry table, and a
    // function number the service does not handle.
    for (const Case c : {Case{0x0300, 2}, Case{0x0300, 4}, Case{0x0400, 0}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ax << " " << c.dx);
        m.SetAX(c.ax);
        m.SetDX(c.dx);
        m.SetBX(0x5555);
        BiosMachine::Int(0x14);
        EXPECT_EQ(m.AX(), c.ax);
        EXPECT_EQ(m.DX(), c.dx);
        EXPECT_EQ(m.BX(), 0x5555);
    }
}

TEST(BiosPrinter, EveryCharacterTimesOut) {
    BiosMachine m;
    struct Case { uint16_t ax, ax_out; };
    // In turn: printing a character sets the timeout bit in AH and keeps AL, the status call gives
    // 0, the initialise call gives 1, and an unknown function leaves AX as it was.
    for (const Case c : {Case{0x0041, 0x0141}, Case{0x0200, 0x0000}, Case{0x0100, 0x0100}, Case{0x0500, 0x0500}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ax);
        m.SetAX(c.ax);
        m.SetDX(0);
        BiosMachine::Int(0x17);
        EXPECT_EQ(m.AX(), c.ax_out);
    }
}

TEST(BiosProtectedMode, Int15_89SwitchesWithTheCallersTables) {
    BiosMachine m;
    // Starts with A20 off, so finding it on at the end shows that the switch turned it on.
    MEMORY_SwitchA20(false);
    BiosMachine::LoadProgram("pmode_switch.bin", 0x7C00);
    ASSERT_TRUE(BiosMachine::RunUntilHalt(0, 0x7C00));
    EXPECT_EQ(m.Word(0x500), 0x1234);
    // The selectors are 8 apart: DS, ES, SS and CS come from entries 3 to 6 of the caller's table.
    EXPECT_EQ(m.Word(0x502), 0x18);   // DS
    EXPECT_EQ(m.Word(0x504), 0x20);   // ES
    EXPECT_EQ(m.Word(0x506), 0x28);   // SS
    EXPECT_EQ(m.Word(0x508), 0x30);   // CS
    EXPECT_EQ(m.Word(0x50A), 0x7000); // the interrupt frame dropped
    // The mask covers CF, PF, AF, ZF and SF (0xD5) together with IF, DF and OF (0xE00).
    EXPECT_EQ(m.Word(0x50C) & 0x0ED5, 0);   // all flags cleared, IF among them
    EXPECT_EQ(m.Word(0x10000), 0x5678);
    EXPECT_TRUE(cpu_state.pmode);
    EXPECT_TRUE(MEMORY_IsA20On());
    EXPECT_EQ(CPU_GetGDTBase(), m.Word(0x7C0D));   // the table SI pointed at
    EXPECT_EQ(CPU_GetIDTBase(), 0u);
    // Limits are size less one: 0x3F means eight 8-byte descriptors.
    EXPECT_EQ(CPU_GetGDTLimit(), 0x3Fu);
    EXPECT_EQ(CPU_GetIDTLimit(), 0x3FFu);
}

TEST(BiosReboot, ShowsTheTextWaitsThreeSecondsAndEndsTheProgram) {
    BiosMachine m;
    const double start = PIC_CurrentMs();
    testing::internal::CaptureStdout();
    // The reboot ends by throwing an int. Int catches only GuestTimeout, so the exception gets
    // through to the test; the limit of 5000 ms leaves room for the wait of 3000.
    EXPECT_THROW(BiosMachine::Int(0x19, 5000.0), int);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Reboot requested, quitting now."), std::string::npos);
    EXPECT_GE(PIC_CurrentMs() - start, 3000.0);
    EXPECT_LT(PIC_CurrentMs() - start, 3010.0);
}

// The text goes out through the guest's INT 10h; a guest that points it at the reboot entry
// gets the end once, not a reboot within a reboot for ever.
TEST(BiosReboot, AnInt10PointedAtTheRebootEndsTheProgramOnce) {
    BiosMachine m;
    const uint32_t video = MEMORY_ReadDword(4u * 0x10);
    MEMORY_WriteDword(4u * 0x10, MEMORY_ReadDword(4u * 0x19));
    double start = PIC_CurrentMs();
    testing::internal::CaptureStdout();
    EXPECT_THROW(BiosMachine::Int(0x19, 5000.0), int);
    testing::internal::GetCapturedStdout();
    // The nested reboot ends the program before the three-second wait, so hardly any emulated time
    // passes.
    EXPECT_LT(PIC_CurrentMs() - start, 10.0);
    // The next reboot is a whole one again: its text, its wait.
    MEMORY_WriteDword(4u * 0x10, video);
    start = PIC_CurrentMs();
    testing::internal::CaptureStdout();
    EXPECT_THROW(BiosMachine::Int(0x19, 5000.0), int);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Reboot requested"), std::string::npos);
    EXPECT_GE(PIC_CurrentMs() - start, 3000.0);
}

// A run loop that ends during the wait (the machine is going away) passes no more time: the
// reboot ends then instead of waiting for ever.
struct SpunOnAnEndedLoop {};
uint64_t loop_end_ms = 0;
unsigned calls_after_end = 0;
// Runs normally up to loop_end_ms and then returns 1 on each call without letting time pass. The
// usual deadline could not fire in that state, so calls are counted instead, and the distinct
// exception type makes the test fail rather than hang.
uintptr_t EndingLoop() {
    if (PIC_MsTicks < loop_end_ms) return MACHINE_DefaultLoop();
    if (++calls_after_end > 100000) throw SpunOnAnEndedLoop{};
    return 1;
}

TEST(BiosReboot, ARunLoopThatHasEndedEndsTheWait) {
    BiosMachine m;
    // Well inside the three-second wait, so the loop ends while the reboot is still waiting.
    loop_end_ms = PIC_MsTicks + 100;
    calls_after_end = 0;
    MACHINE_SetLoop(EndingLoop);
    testing::internal::CaptureStdout();
    EXPECT_THROW(BiosMachine::Int(0x19, 5000.0), int);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Reboot requested"), std::string::npos);
    // Shows that the reboot really met the ended loop and did not finish before it.
    EXPECT_GT(calls_after_end, 0u);
}

}  // namespace
