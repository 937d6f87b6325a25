#include "processor/recompiler/dynrec_diff_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"

namespace dyntest {

namespace {

constexpr uint32_t kHaltStub = 0x3000;
constexpr uint32_t kSkip16 = 0x700;   // real-mode #DE: skip [kSkipLength] bytes, count
constexpr uint32_t kSkip32 = 0x740;   // protected-mode fault without an error code
constexpr uint32_t kSkip32E = 0x780;  // with an error code (kept in kFaultError); FFh halts

// The handlers reach their cells through SS, the one segment a fault from V86 mode leaves usable.
const uint8_t kSkip16Code[] = {
    0x55, 0x89, 0xE5, 0x50,              // push bp; mov bp,sp; push ax
    0x36, 0xA0, 0x02, 0x06, 0x30, 0xE4,  // mov al,[ss:602h]; xor ah,ah
    0x01, 0x46, 0x02,                    // add [bp+2],ax
    0x36, 0xFF, 0x06, 0x00, 0x06,        // inc word [ss:600h]
    0x58, 0x5D, 0xCF};                   // pop ax; pop bp; iret
const uint8_t kSkip32Code[] = {
    0x50, 0x36, 0x0F, 0xB6, 0x05, 0x02, 0x06, 0x00, 0x00,   // push eax; movzx eax,byte [ss:602h]
    0x01, 0x44, 0x24, 0x04,                                 // add [esp+4],eax
    0x36, 0xFF, 0x05, 0x00, 0x06, 0x00, 0x00,               // inc dword [ss:600h]
    0x58, 0xCF};                                            // pop eax; iretd
const uint8_t kSkip32ECode[] = {
    0x50, 0x8B, 0x44, 0x24, 0x04,                           // push eax; mov eax,[esp+4]
    0x36, 0xA3, 0x08, 0x06, 0x00, 0x00,                     // mov [ss:608h],eax
    0x36, 0x0F, 0xB6, 0x05, 0x02, 0x06, 0x00, 0x00,         // movzx eax,byte [ss:602h]
    0x3C, 0xFF, 0x75, 0x01, 0xF4,                           // cmp al,FFh; jne +1; hlt
    0x01, 0x44, 0x24, 0x08,                                 // add [esp+8],eax
    0x36, 0xFF, 0x05, 0x00, 0x06, 0x00, 0x00,               // inc dword [ss:600h]
    0x58, 0x83, 0xC4, 0x04, 0xCF};                          // pop eax; add esp,4; iretd

uint64_t Segment(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags) {
    const uint32_t lo = (base << 16) | (limit & 0xFFFF);
    const uint32_t hi = (base & 0xFF000000u) | (flags << 20) | (limit & 0xF0000) | (access << 8) | ((base >> 16) & 0xFF);
    return (uint64_t{hi} << 32) | lo;
}
uint64_t Gate(uint32_t selector, uint32_t offset, uint32_t access) {
    return (uint64_t{(offset & 0xFFFF0000u) | (access << 8)} << 32) | (selector << 16) | (offset & 0xFFFF);
}
void Put64(std::vector<uint8_t>& img, uint32_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& img, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The fixed part of every image: vectors, handlers, descriptor tables, task state.
std::vector<uint8_t> BaseImage() {
    std::vector<uint8_t> img(kImage, 0);
    img[kHaltStub] = 0xF4;
    for (uint32_t v = 0; v < 256; ++v) Put32(img, v * 4, v == 0 ? kSkip16 : kHaltStub);
    std::memcpy(&img[kSkip16], kSkip16Code, sizeof kSkip16Code);
    std::memcpy(&img[kSkip32], kSkip32Code, sizeof kSkip32Code);
    std::memcpy(&img[kSkip32E], kSkip32ECode, sizeof kSkip32ECode);
    // 08 flat code, 10 flat data, 18/20 ring-3 code and data, 28 a 16-bit data segment at
    // 12000h, 30 the task state, 38 a data segment not present, 40 16-bit code.
    Put64(img, kGdt + 0x08, Segment(0, 0xFFFFF, 0x9A, 0xC));
    Put64(img, kGdt + 0x10, Segment(0, 0xFFFFF, 0x92, 0xC));
    Put64(img, kGdt + 0x18, Segment(0, 0xFFFFF, 0xFA, 0xC));
    Put64(img, kGdt + 0x20, Segment(0, 0xFFFFF, 0xF2, 0xC));
    Put64(img, kGdt + 0x28, Segment(0x12000, 0xFFFF, 0x92, 0x0));
    constexpr uint32_t kMap = 0x68, kMapBytes = 0x62;   // ports 0-30Fh, then the terminator
    Put64(img, kGdt + 0x30, Segment(kTss, kMap + kMapBytes, 0x89, 0x0));
    Put64(img, kGdt + 0x38, Segment(0, 0xFFFF, 0x12, 0x0));
    Put64(img, kGdt + 0x40, Segment(0, 0xFFFF, 0x9A, 0x0));
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t handler = kHaltStub;
        if (v == EXC_DE) handler = kSkip32;
        if (v == EXC_NP || v == EXC_SS || v == EXC_GP) handler = kSkip32E;
        Put64(img, kIdt + v * 8, Gate(0x08, handler, 0x8E));
    }
    Put32(img, kTss + 4, 0xE000);   // ESP0
    Put32(img, kTss + 8, 0x10);     // SS0
    img[kTss + 0x66] = kMap;
    // Ports 304h-307h and 30Ch are refused, the rest of 300h-30Fh allowed, and the same pattern
    // in E0h-EFh (what the immediate forms reach); all other ports below 300h refused.
    for (uint32_t b = 0; b < 0x60; ++b) img[kTss + kMap + b] = 0xFF;
    img[kTss + kMap + 0x1C] = img[kTss + kMap + 0x60] = 0xF0;
    img[kTss + kMap + 0x1D] = img[kTss + kMap + 0x61] = 0x10;
    img[kTss + kMap + kMapBytes] = 0xFF;
    return img;
}

std::vector<uint32_t> port_log;
uint32_t RecordRead(uint32_t port, uint32_t width) {
    const uint32_t value = (port * 0x01010101u) ^ (static_cast<uint32_t>(port_log.size()) * 0x9E3779B1u);
    port_log.insert(port_log.end(), {port << 8 | width << 4, value});
    return value;
}
void RecordWrite(uint32_t port, uint32_t value, uint32_t width) {
    port_log.insert(port_log.end(), {port << 8 | width << 4 | 1, value});
}

}  // namespace

const char* ModeName(Mode m) {
    switch (m) {
    case Mode::Real16: return "real mode";
    case Mode::Protected32: return "32-bit protected mode";
    case Mode::Protected16: return "protected mode with 16-bit code";
    case Mode::Ring3: return "protected mode at CPL 3";
    case Mode::V86: return "virtual-8086 mode";
    }
    return "?";
}

void PutEnd(std::vector<uint8_t>& code, Mode mode) {
    if (mode == Mode::V86) code.insert(code.end(), {0xC6, 0x06, 0x02, 0x06, 0xFF});   // mov byte [602h],FFh
    if (mode == Mode::Ring3) code.insert(code.end(), {0xC6, 0x05, 0x02, 0x06, 0x00, 0x00, 0xFF});
    code.push_back(0xF4);
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    return s;
}

std::string Diff(const State& a, const State& b) {
    std::string d;
    char line[160];
    char name_buf[32];
    auto field = [&](const char* name, uint64_t x, uint64_t y) {
        if (x == y) return;
        std::snprintf(line, sizeof line, "%s %llX / %llX\n", name, static_cast<unsigned long long>(x),
                      static_cast<unsigned long long>(y));
        d += line;
    };
    static const char* const kGen[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    static const char* const kSeg[] = {"es", "cs", "ss", "ds", "fs", "gs"};
    for (int i = 0; i < 8; ++i) field(kGen[i], a.gen[i], b.gen[i]);
    field("eip", a.eip, b.eip);
    field("flags", a.flags, b.flags);
    for (int i = 0; i < 6; ++i) {
        std::snprintf(name_buf, sizeof name_buf, "%s selector", kSeg[i]);
        field(name_buf, a.selector[i], b.selector[i]);
        std::snprintf(name_buf, sizeof name_buf, "%s base", kSeg[i]);
        field(name_buf, a.base[i], b.base[i]);
    }
    field("cpl", a.cpl, b.cpl);
    field("protected mode", a.pmode, b.pmode);
    field("halted", a.halted, b.halted);
    for (int i = 0; i < 8; ++i) {
        std::snprintf(name_buf, sizeof name_buf, "fpu register %d", i);
        field(name_buf, a.st[i], b.st[i]);
        std::snprintf(name_buf, sizeof name_buf, "fpu tag %d", i);
        field(name_buf, a.tag[i], b.tag[i]);
    }
    field("fpu control", a.cw, b.cw);
    field("fpu status", a.sw, b.sw);
    field("fpu top", a.top, b.top);
    const size_t n = std::min(a.memory.size(), b.memory.size());
    field("memory size", a.memory.size(), b.memory.size());
    unsigned shown = 0, differing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (a.memory[i] == b.memory[i]) continue;
        if (++differing > 8) continue;
        std::snprintf(line, sizeof line, "memory [%zX] %02X / %02X\n", i, a.memory[i], b.memory[i]);
        d += line;
        ++shown;
    }
    if (differing > shown) d += "... " + std::to_string(differing) + " bytes differ\n";
    if (a.ports != b.ports) {
        d += "port accesses differ:";
        for (const auto* p : {&a.ports, &b.ports}) {
            d += "\n ";
            for (size_t i = 0; i + 1 < p->size() && i < 24; i += 2) {
                std::snprintf(line, sizeof line, " %X%s%u=%X", (*p)[i] >> 8, ((*p)[i] & 1) ? "<-" : "->",
                              ((*p)[i] >> 4) & 0xF, (*p)[i + 1]);
                d += line;
            }
        }
        d += "\n";
    }
    return d;
}

// The dynamic core's cache is set up by its settings; the tests then switch cores per run.
DiffMachine::DiffMachine() : CpuMachine("[cpu]\ncore=dynamic\n") {
    for (const uint32_t base : {0xE0u, 0x300u}) {
        IO_SetReadProcs(base, RecordRead, IO_WIDTH_ALL, 16);
        IO_SetWriteProcs(base, RecordWrite, IO_WIDTH_ALL, 16);
    }
}

DiffMachine::~DiffMachine() {
    for (const uint32_t base : {0xE0u, 0x300u}) {
        IO_ClearReadProcs(base, IO_WIDTH_ALL, 16);
        IO_ClearWriteProcs(base, IO_WIDTH_ALL, 16);
    }
}

State DiffMachine::Run(const Start& s, CpuCoreKind core) {
    CPU_Reset();
    MEMORY_SwitchA20(true);
    PAGING_FlushLinked();
    PIC_PendingMask = 0;
    // The image goes in through the page handlers, so a translation of the last program's
    // bytes sees them change.
    std::vector<uint8_t> img = BaseImage();
    std::copy_n(s.code.begin(), std::min<size_t>(s.code.size(), kCodeEnd - kCode), img.begin() + kCode);
    std::copy_n(s.data.begin(), std::min<size_t>(s.data.size(), kStack - 0x1000 - kData), img.begin() + kData);
    const uint8_t* host = MEMORY_HostBase();
    for (uint32_t a = 0; a < kImage; ++a)
        if (host[a] != img[a]) MEMORY_WriteByte(a, img[a]);

    if (s.mode == Mode::Real16) {
        CPU_FarJump(false, 0, kCode, 0);
        for (SegIndex seg : {SEG_ES, SEG_SS, SEG_DS, SEG_FS, SEG_GS}) CPU_SetSegGeneral(seg, 0);
        guest_regs.esp = kStack;
    } else {
        CPU_SetGDT(0x47, kGdt);
        CPU_SetIDT(0x7FF, kIdt);
        CPU_WriteControlRegister(0, 1);
        CPU_FarJump(true, s.mode == Mode::Protected16 ? 0x40 : 0x08, kCode, 0);
        for (SegIndex seg : {SEG_SS, SEG_DS, SEG_ES, SEG_FS, SEG_GS}) CPU_SetSegGeneral(seg, 0x10);
        CPU_LoadTaskRegister(0x30);
        guest_regs.esp = kStack;
        if (s.mode == Mode::V86) {
            guest_regs.esp = 0xE000;
            const uint32_t eflags = static_cast<uint32_t>(FLAG_VM) | (s.iopl << 12) | (s.flags & 0xCD5) | 2;
            for (const uint32_t v : {0u, 0u, 0u, 0u, 0u, kStack, eflags, 0u, kCode}) CPU_PushDword(v);
            CPU_InterruptReturn(true, 0);
        }
        if (s.mode == Mode::Ring3) {
            const uint32_t eflags = (s.iopl << 12) | (s.flags & 0xCD5) | 2;
            for (const uint32_t v : {0x23u, kStack, eflags, 0x1Bu, kCode}) CPU_PushDword(v);
            CPU_InterruptReturn(true, 0);
            for (SegIndex seg : {SEG_DS, SEG_ES, SEG_FS, SEG_GS}) CPU_SetSegGeneral(seg, 0x23);
        }
    }
    for (int i = 0; i < 8; ++i)
        if (i != 4) (&guest_regs.eax)[i] = s.gen[i];
    if (!EndsInHandler(s.mode)) CPU_WriteFlags(s.flags & 0xCD5, FMASK_NORMAL);
    LazyFlags_Discard();
    FPU_Reset();
    if (s.fpu_loaded) {
        for (int i = 0; i < 8; ++i) {
            fpu_state.st[i] = s.fpu_values[i];
            fpu_state.tag[i] = static_cast<FpuTag>(s.fpu_tags[i]);
        }
        fpu_state.top = s.fpu_top & 7;
    }
    fpu_state.cw = s.fpu_cw;
    fpu_state.cw_masked = s.fpu_cw | 0x3F;
    fpu_state.round = static_cast<FpuRounding>((s.fpu_cw >> 10) & 3);
    port_log.clear();

    CPU_SetCore(core);
    // Bounded by the instructions run (a program that loops is reported as not halted), counted
    // as the run loop counts them: what the slice used, less what the core handed back to the
    // bank (the dynamic core does so at each instruction it leaves to the interpreter).
    int64_t ran = 0;
    for (int calls = 0; ran < 4000000 && calls < 4000000 && !CPU_Halted(); ++calls) {
        cycles_left_slice = s.slice;
        cycles_banked = 0;
        cpu_core_run();
        ran += std::max<int64_t>(1, int64_t{s.slice} - cycles_banked - cycles_left_slice);
    }

    State st;
    for (int i = 0; i < 8; ++i) st.gen[i] = (&guest_regs.eax)[i];
    st.eip = guest_regs.eip;
    st.flags = static_cast<uint32_t>(LazyFlags_Materialize());
    for (int i = 0; i < 6; ++i) {
        st.selector[i] = static_cast<uint16_t>(guest_segs.selector[i]);
        st.base[i] = guest_segs.base[i];
    }
    st.cpl = cpu_state.cpl;
    st.pmode = cpu_state.pmode;
    st.halted = CPU_Halted();
    for (int i = 0; i < 8; ++i) {
        std::memcpy(&st.st[i], &fpu_state.st[i], 8);
        st.tag[i] = fpu_state.tag[i];
    }
    st.cw = fpu_state.cw;
    st.sw = fpu_state.sw;
    st.top = fpu_state.top;
    st.memory.assign(host, host + kImage);
    st.ports = port_log;
    CPU_SetCore(CORE_NORMAL);
    return st;
}

}  // namespace dyntest
