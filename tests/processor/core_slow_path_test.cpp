// Accesses that leave the bodies' inline paths for a page's handler, on every interpreter core:
// the values the body held around the access survive it, and a fatal exit thrown inside the
// handler reaches the caller of the run as its text, after which the next run goes on normally.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "processor/cpu_support.h"
#include "processor/pagehandler.h"

namespace {

constexpr uint32_t kPage = 0x20;   // 2000:0000

// Offsets below 800h hold data, each byte its offset's low byte plus 11h; 2000:0C00-0CFFh holds
// code (a short program, then NOPs); every other access throws.
struct Device : PageHandler {
    Device() : PageHandler(0) {}
    std::vector<uint8_t> code;
    std::vector<std::pair<uint32_t, uint8_t>> stores;
    uint8_t LoadByte(uint32_t a) override {
        const uint32_t off = a & 0xFFF;
        if (off >= 0xC00 && off < 0xD00) return off - 0xC00 < code.size() ? code[off - 0xC00] : 0x90;
        if (off >= 0x800) throw "handler refused";
        return static_cast<uint8_t>(off + 0x11);
    }
    void StoreByte(uint32_t a, uint8_t v) override {
        if ((a & 0xFFF) >= 0x800) throw "handler refused";
        stores.push_back({a & 0xFFF, v});
    }
};

struct SlowCase {
    const char* name;
    std::vector<uint8_t> code;   // run from 0000:1000 with DS = 2000h, CX = 1111h, BX = 10h, SI = 2
    const char* fatal;           // the text the run ends with, or "" when it halts
    uint16_t ax, cx;             // AX and CX after a halt
    std::vector<std::pair<uint32_t, uint8_t>> stores;
};

const SlowCase kCases[] = {
    {"word read, with a register held across it", {0xB8, 0x22, 0x22, 0x03, 0x0C, 0x03, 0x48, 0x02, 0xF4},   // mov ax,2222h / add cx,[si] / add cx,[bx+si+2]
     "", 0x2222, 0x1111 + 0x1413 + 0x2625, {}},
    {"a read that throws", {0xA1, 0x00, 0x08, 0xF4}, "handler refused", 0, 0, {}},   // mov ax,[800h]
    {"byte and dword reads", {0x8A, 0x07, 0x66, 0x8B, 0x0F, 0xF4}, "", 0x0021, 0x2221, {}},   // mov al,[bx] / mov ecx,[bx]
    {"a store that throws", {0x89, 0x0E, 0x00, 0x09, 0xF4}, "handler refused", 0, 0, {}},   // mov [900h],cx
    {"word and dword stores", {0xB8, 0xCD, 0xAB, 0x89, 0x07, 0x66, 0x89, 0x4F, 0x04, 0xF4},   // mov ax,ABCDh / mov [bx],ax / mov [bx+4],ecx
     "", 0xABCD, 0x1111, {{0x10, 0xCD}, {0x11, 0xAB}, {0x14, 0x11}, {0x15, 0x11}, {0x16, 0}, {0x17, 0}}},
    {"a code fetch that throws", {0xEA, 0x00, 0x0D, 0x00, 0x20}, "handler refused", 0, 0, {}},   // jmp 2000:0D00
    {"read-modify-write", {0x01, 0x0F, 0xF4}, "", 0, 0x1111, {{0x10, 0x32}, {0x11, 0x33}}},   // add [bx],cx
    {"code fetched from the handler's page", {0xEA, 0x00, 0x0C, 0x00, 0x20}, "", 0x1234, 0x1111, {}},   // jmp 2000:0C00
};

TEST(CoreSlowPaths, HandlerAccessesKeepTheBodysValuesAndPassFatalExitsOn) {
    CpuMachine m;
    Device device;
    // At 2000:0C00: mov ax,1234h / jmp 0000:1100 (a HLT).
    device.code = {0xB8, 0x34, 0x12, 0xEA, 0x00, 0x11, 0x00, 0x00};
    MEMORY_InstallPageHandler(kPage, 1, &device);
    PAGING_ResetAllPages();
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_SIMPLE, CORE_PREFETCH, CORE_FULL}) {
        for (const SlowCase& c : kCases) {
            // The simple core reads code from RAM, never through a page's handler.
            if (core == CORE_SIMPLE && c.code[0] == 0xEA) continue;
            SCOPED_TRACE(testing::Message() << "core " << int(core) << ": " << c.name);
            device.stores.clear();
            MEMORY_WriteByte(0x1100, 0xF4);
            m.Code(c.code);
            CPU_SetCore(core);
            CPU_SetSegGeneral(SEG_DS, 0x2000);
            guest_regs.eax = 0;
            guest_regs.ecx = 0x1111;
            guest_regs.ebx = 0x10;
            guest_regs.esi = 2;
            const std::string fatal = FatalMessage([] { CpuMachine::RunToHalt(); });
            EXPECT_EQ(fatal, c.fatal);
            if (*c.fatal) continue;
            EXPECT_TRUE(CPU_Halted());
            EXPECT_EQ(guest_regs.eax & 0xFFFF, c.ax);
            EXPECT_EQ(guest_regs.ecx & 0xFFFF, c.cx);
            EXPECT_EQ(guest_regs.ebx, 0x10u);
            EXPECT_EQ(device.stores, c.stores);
        }
    }
    MEMORY_RestoreRAMHandler(kPage, 1);
    PAGING_ResetAllPages();
}

}  // namespace
