// Which guest accesses reach the card and which reach the emulated machine, through the port
// entry points and the memory accessors, with the simulated card claiming one port block and
// upper-memory pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bridge/claims.h"
#include "bridge/fakezel/fakezel.h"
#include "bridge/ldzelusb2.h"
#include "bridge/zeldbg.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"

namespace {

constexpr uint32_t kCardPort = 0x300;   // the card claims 300h-307h

struct Emulated { uint32_t port, value, width; bool write; };
std::vector<Emulated> emulated;

uint32_t EmulatedRead(uint32_t port, uint32_t width) {
    emulated.push_back({port, 0, width, false});
    return 0xE0E1E2E3;
}
void EmulatedWrite(uint32_t port, uint32_t value, uint32_t width) {
    emulated.push_back({port, value, width, true});
}

class Diversion : public testing::Test {
protected:
    void SetUp() override {
        machine_ = MACHINE_Build("[velmor]\nmemsize=2\n");   // the bridge starts with nothing loaded
        fz_reset();
        // Emulated devices on both sides of the card's block and inside it.
        IO_SetReadProcs(0x2F8, EmulatedRead, IO_WIDTH_ALL, 0x20);
        IO_SetWriteProcs(0x2F8, EmulatedWrite, IO_WIDTH_ALL, 0x20);
        emulated.clear();
        fz_plug(0, ZEL_TYPE_MORLIN);
        fz_claim_ports(kCardPort, kCardPort + 7);
        for (unsigned page = 0xC8; page <= 0xC9; ++page) fz_claim_page(page);
        ASSERT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL), 1);
        for (int i = 0; i < 64; ++i) ZelPoll();
        ASSERT_TRUE(zel_init);
        fz_clear_log();
        cycles_per_ms = 3000;
        cycles_left_slice = 1000;
        io_delay_removed = 0;
    }
    void TearDown() override { ZEL_ResetForTests(); }
    std::unique_ptr<MachineBuilder> machine_;
};

enum class Op { ReadByte, ReadWord, ReadDword, WriteByte, WriteWord, WriteDword };

// The six entry points of ports or of memory, so one table of cases drives either.
struct Accessors {
    uint8_t (*read_byte)(uint32_t);
    uint16_t (*read_word)(uint32_t);
    uint32_t (*read_dword)(uint32_t);
    void (*write_byte)(uint32_t, uint32_t);
    void (*write_word)(uint32_t, uint32_t);
    void (*write_dword)(uint32_t, uint32_t);
};
constexpr Accessors kPorts = {IO_ReadByte, IO_ReadWord, IO_ReadDword,
                              IO_WriteByte, IO_WriteWord, IO_WriteDword};
constexpr Accessors kMemory = {MEMORY_ReadByte, MEMORY_ReadWord, MEMORY_ReadDword,
                               MEMORY_WriteByte, MEMORY_WriteWord, MEMORY_WriteDword};

uint32_t Apply(const Accessors& a, Op op, uint32_t where, uint32_t value) {
    switch (op) {
    case Op::ReadByte: return a.read_byte(where);
    case Op::ReadWord: return a.read_word(where);
    case Op::ReadDword: return a.read_dword(where);
    case Op::WriteByte: a.write_byte(where, value); break;
    case Op::WriteWord: a.write_word(where, value); break;
    case Op::WriteDword: a.write_dword(where, value); break;
    }
    return 0;
}

struct PortCase {
    Op       op;
    uint32_t port;
    uint32_t value;      // for writes
    int      card_entry; // FzEntry expected, or -1: the emulated handler
    uint32_t result;     // for reads
};

TEST_F(Diversion, PortAccessesOfClaimedBlocksGoToTheCardAloneExceptDwords) {
    fz_set_port(0x300, 0x12);
    fz_set_port(0x301, 0x34);
    fz_set_port(0x307, 0x56);
    fz_set_port(0x308, 0x78);
    const PortCase cases[] = {
        {Op::ReadByte, 0x300, 0, FZ_IN8, 0x12},
        {Op::ReadByte, 0x307, 0, FZ_IN8, 0x56},          // last port of the block
        {Op::ReadWord, 0x300, 0, FZ_IN16, 0x3412},
        {Op::ReadWord, 0x307, 0, FZ_IN16, 0x7856},       // one card word, even across the block end
        {Op::ReadDword, 0x300, 0, -1, 0xE0E1E2E3},
        {Op::ReadByte, 0x2FF, 0, -1, 0xE3},              // the blocks around stay emulated
        {Op::ReadByte, 0x308, 0, -1, 0xE3},
        {Op::ReadWord, 0x10300, 0, FZ_IN16, 0x3412},     // ports wrap at 16 bits
        {Op::WriteByte, 0x305, 0x1A5, FZ_OUT8, 0},
        {Op::WriteWord, 0x302, 0x1BEEF, FZ_OUT16, 0},
        {Op::WriteDword, 0x304, 0xCAFEF00D, -1, 0},
        {Op::WriteWord, 0x2FE, 0xBEEF, -1, 0},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " port " << std::hex << c.port);
        fz_clear_log();
        emulated.clear();
        const int32_t slice_before = cycles_left_slice;
        const uint32_t result = Apply(kPorts, c.op, c.port, c.value);
        if (c.op <= Op::ReadDword) {
            EXPECT_EQ(result, c.result);
        }
        if (c.card_entry < 0) {
            EXPECT_EQ(fz_log_size(), 0u);
            ASSERT_FALSE(emulated.empty());
            EXPECT_EQ(emulated[0].port, c.port & 0xFFFF);
            continue;
        }
        EXPECT_TRUE(emulated.empty());
        ASSERT_EQ(fz_log_size(), 1u);
        const FzCall call = fz_log_at(0);
        EXPECT_EQ(call.entry, unsigned(c.card_entry));
        EXPECT_EQ(call.a, c.port & 0xFFFF);
        if (c.op >= Op::WriteByte) {
            EXPECT_EQ(call.b, c.value & (c.op == Op::WriteByte ? 0xFFu : 0xFFFFu));
        }
        EXPECT_EQ(cycles_left_slice, slice_before);   // a card access pays no I/O delay
    }
}

struct MemoryCase {
    Op       op;
    uint32_t address;
    uint32_t value;       // for writes
    int      card_entry;  // FzEntry expected, or -1: emulated memory alone
};

TEST_F(Diversion, MemoryAccessesOfClaimedPagesReachTheCardAndWritesAlsoReachRam) {
    uint8_t* ram = GuestMemoryBase;
    for (uint32_t a = 0xC7000; a < 0xCB000; ++a) ram[a] = uint8_t(a >> 4);
    for (uint32_t a = 0xC8000; a < 0xCA000; ++a) fz_set_mem(a, uint8_t(~a));
    const MemoryCase cases[] = {
        {Op::ReadByte, 0xC8000, 0, FZ_RD8},
        {Op::ReadWord, 0xC8FFF, 0, FZ_RD16},   // one card word, no split at the page end
        {Op::ReadWord, 0xC9FFF, 0, FZ_RD16},   // the card's last page, reaching past it
        {Op::ReadDword, 0xC8000, 0, -1},
        {Op::ReadByte, 0xCA010, 0, -1},        // the page after the card's
        {Op::ReadWord, 0xC7FFF, 0, -1},        // split halves are never diverted
        {Op::WriteByte, 0xC8010, 0x1A5, FZ_WR8},
        {Op::WriteWord, 0xC8FFF, 0x1BEEF, FZ_WR16},
        {Op::WriteDword, 0xC8020, 0xCAFEF00D, -1},
        {Op::WriteByte, 0xCA020, 0x77, -1},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " address " << std::hex << c.address);
        fz_clear_log();
        const uint32_t result = Apply(kMemory, c.op, c.address, c.value);
        if (c.op <= Op::ReadDword) {
            const unsigned width = c.op == Op::ReadByte ? 1 : c.op == Op::ReadWord ? 2 : 4;
            uint32_t ram_value = 0;
            for (unsigned i = 0; i < width; ++i) ram_value |= uint32_t(ram[c.address + i]) << (8 * i);
            const uint32_t card_value = width == 1 ? fz_mem(c.address)
                                                   : fz_mem(c.address) | fz_mem(c.address + 1) << 8;
            EXPECT_EQ(result, c.card_entry < 0 ? ram_value : card_value);
        } else {
            // Every write lands in emulated memory, diverted or not.
            const unsigned width = c.op == Op::WriteByte ? 1 : c.op == Op::WriteWord ? 2 : 4;
            for (unsigned i = 0; i < width; ++i)
                EXPECT_EQ(ram[c.address + i], uint8_t(c.value >> (8 * i))) << i;
            if (c.card_entry >= 0) {
                for (unsigned i = 0; i < width; ++i)
                    EXPECT_EQ(fz_mem(c.address + i), uint8_t(c.value >> (8 * i))) << i;
            }
        }
        if (c.card_entry < 0) {
            EXPECT_EQ(fz_log_size(), 0u);
            continue;
        }
        ASSERT_EQ(fz_log_size(), 1u);
        const FzCall call = fz_log_at(0);
        EXPECT_EQ(call.entry, unsigned(c.card_entry));
        EXPECT_EQ(call.a, c.address);
        if (c.op >= Op::WriteByte) {
            EXPECT_EQ(call.b, c.value & (c.op == Op::WriteByte ? 0xFFu : 0xFFFFu));
        }
    }
    // A later dword read sees what a diverted byte write left in emulated memory.
    EXPECT_EQ(MEMORY_ReadDword(0xC8010) & 0xFF, 0xA5u);

    fz_clear_log();
    const uint8_t block[4] = {1, 2, 3, 4};
    MEMORY_CopyFromHost(0xC8100, block, sizeof(block));   // block copies stay emulated
    uint8_t back[4] = {};
    MEMORY_CopyToHost(0xC8100, back, sizeof(back));
    EXPECT_EQ(fz_log_size(), 0u);
    EXPECT_EQ(back[3], 4);
}

// Under the trace switch each diverted access prints its own line; what stays emulated prints
// nothing.
TEST_F(Diversion, TraceSwitchPrintsOneLinePerDivertedAccess) {
    fz_set_port(0x300, 0x12);
    fz_set_port(0x301, 0x34);
    fz_set_mem(0xC8000, 0x5A);
    fz_set_mem(0xC8001, 0x6B);
    struct Case { const Accessors* a; Op op; uint32_t where, value; const char* text; };
    const Case cases[] = {
        {&kPorts, Op::ReadByte, 0x300, 0, "\n NEW READ BYTE IO port=300  zel_retval=12"},
        {&kPorts, Op::ReadWord, 0x10300, 0, "\n NEW READ WORD IO port=300  zel_retval=3412"},
        {&kPorts, Op::WriteByte, 0x305, 0x1A5, "\n ZEL WRITE BYTE IO - port=305  val=a5"},
        {&kPorts, Op::WriteWord, 0x302, 0x1BEEF, "\n ZEL WRITE WORD IO - port=302  val=beef"},
        {&kPorts, Op::ReadDword, 0x300, 0, ""},
        {&kPorts, Op::ReadByte, 0x308, 0, ""},
        {&kMemory, Op::ReadByte, 0xC8000, 0,
         "\n read BYTE MEMORY address = c8000  ----- val = 5a = --------"},
        {&kMemory, Op::ReadWord, 0xC8000, 0,
         "\n read BYTE WORD address = c8000  ----- val = 6b5a = --------"},
        {&kMemory, Op::WriteByte, 0xC8010, 0x1A5,
         "\n WRITE BYTE MEMORY address = c8010  ----- val = a5 = --------"},
        {&kMemory, Op::WriteWord, 0xC8020, 0x1BEEF,
         "\n WRITE WORD MEMORY address = c8020  ----- val = beef = --------"},
        {&kMemory, Op::WriteDword, 0xC8030, 0x12345678, ""},
        {&kMemory, Op::ReadByte, 0xCA000, 0, ""},
    };
    zeldbg = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " at " << std::hex << c.where);
        testing::internal::CaptureStdout();
        Apply(*c.a, c.op, c.where, c.value);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
    zeldbg = 0;
}

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void Sleep1ms() { ++frozen_ms; }

// A virtual-8086 task's port access is first checked against its I/O permission bitmap; only
// what the monitor allows may reach the card. A refused one is handed to the monitor (a #GP on
// the port-fault stub's IN AL,DX, run nested), whose own access runs outside V86 mode.
TEST_F(Diversion, VirtualEightySixAccessesReachTheCardOnlyWithPermission) {
    MACHINE_SetHostClock({FrozenTicks, Sleep1ms});
    constexpr uint32_t kImage = 0x1000, kRecord = 0x600, kV86Cs = 0x2000, kV86Ip = 0x0123;
    constexpr uint32_t kV86Ss = 0x3000, kV86Sp = 0xFFF0;
    std::vector<uint8_t> image;
    if (FILE* f = std::fopen(VELMOR_GUEST_DIR "/bridge/v86_monitor.bin", "rb")) {
        int ch;
        while ((ch = std::fgetc(f)) != EOF) image.push_back(static_cast<uint8_t>(ch));
        std::fclose(f);
    }
    ASSERT_GT(image.size(), 24u);
    for (size_t i = 0; i < image.size(); ++i) MEMORY_WriteByte(kImage + static_cast<uint32_t>(i), image[i]);
    const uint32_t tss = MEMORY_ReadDword(kImage + 16), tss_limit = MEMORY_ReadDword(kImage + 20);
    struct Case { const char* name; bool v86; bool granted; };
    const Case cases[] = {
        {"V86, the bitmap refuses the card's block", true, false},
        {"V86, the bitmap grants it", true, true},
        {"the monitor itself", false, false},
    };
    fz_set_port(kCardPort, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MEMORY_WriteByte(tss + 0x68 + (kCardPort >> 3), c.granted ? 0x00 : 0xFF);
        for (uint32_t a = kRecord; a < kRecord + 0x20; a += 4) MEMORY_WriteDword(a, 0);
        CPU_SetGDT(MEMORY_ReadDword(kImage + 4), MEMORY_ReadDword(kImage));
        CPU_SetIDT(MEMORY_ReadDword(kImage + 12), MEMORY_ReadDword(kImage + 8));
        cpu_task_reg = TaskRegisterState{};
        cpu_task_reg.valid = true;
        cpu_task_reg.is386 = true;
        cpu_task_reg.base = tss;
        cpu_task_reg.limit = tss_limit;
        cpu_state.pmode = true;
        cpu_state.cpl = c.v86 ? 3 : 0;
        guest_regs.flags = 0x2 | (c.v86 ? FLAG_VM : 0);
        guest_segs.selector[SEG_CS] = kV86Cs;
        guest_segs.base[SEG_CS] = kV86Cs << 4;
        guest_regs.eip = kV86Ip;
        guest_segs.selector[SEG_SS] = kV86Ss;
        guest_segs.base[SEG_SS] = kV86Ss << 4;
        guest_regs.esp = kV86Sp;
        guest_regs.eax = 0x11111111;
        guest_regs.edx = 0x22222222;
        CPU_SetCore(CORE_NORMAL);
        fz_clear_log();
        const uint32_t value = IO_ReadByte(kCardPort);

        EXPECT_EQ(value, 0x42u);
        EXPECT_EQ(fz_calls(FZ_IN8), 1u);   // once: directly, or from the monitor
        const bool trapped = c.v86 && !c.granted;
        EXPECT_EQ(MEMORY_ReadDword(kRecord + 0x1C), trapped ? 1u : 0u) << "monitor entries";
        if (trapped) {
            // The monitor was entered from V86 mode with the stub's IN AL,DX as the faulting
            // instruction and the far return to the trapped access on the task's stack.
            EXPECT_EQ(MEMORY_ReadDword(kRecord + 0x18), 0x9000u - 40);
            EXPECT_EQ(MEMORY_ReadDword(kRecord), 0u);   // error code
            EXPECT_EQ(MEMORY_ReadDword(kRecord + 4), CALLBACK_StubOffset(callback_port_fault_number));
            EXPECT_EQ(MEMORY_ReadDword(kRecord + 8), static_cast<uint32_t>(CB_SEG));
            EXPECT_TRUE(MEMORY_ReadDword(kRecord + 12) & FLAG_VM);
            EXPECT_EQ(MEMORY_ReadDword(kRecord + 16), kV86Sp - 4);
            EXPECT_EQ(MEMORY_ReadDword(kRecord + 20), kV86Ss);
            EXPECT_EQ(MEMORY_ReadWord((kV86Ss << 4) + kV86Sp - 4), kV86Ip);
            EXPECT_EQ(MEMORY_ReadWord((kV86Ss << 4) + kV86Sp - 2), kV86Cs);
        }
        // The task is back where it was, the nested run over (the next case traps afresh).
        EXPECT_FALSE(CPU_SingleStepping());
        EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
        EXPECT_EQ(guest_segs.selector[SEG_CS], kV86Cs);
        EXPECT_EQ(guest_regs.eip, kV86Ip);
        EXPECT_EQ(guest_regs.esp, kV86Sp);
        EXPECT_EQ(guest_segs.selector[SEG_SS], kV86Ss);
        EXPECT_EQ(guest_regs.edx, 0x22222222u);
        EXPECT_EQ(guest_regs.flags & FLAG_VM, c.v86 ? FLAG_VM : 0);
        EXPECT_EQ(cpu_state.cpl, c.v86 ? 3u : 0u);
    }
    MACHINE_SetDefaultHostClock();
    CPU_Reset();
}

}  // namespace
