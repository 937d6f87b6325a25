// The full core: the shared opcode bodies over the full core's policy, with the rows where this
// core behaves otherwise replaced by bodies of its own. It keeps its whole decode state in the
// policy object of one run, so the fault paths can step it nested inside an instruction of any
// core, itself included.
#include "processor/core_full.h"

#include "chipset/pic.h"
#include "processor/core_support.h"

namespace core {
namespace {

using FullCoreEntry = Handler<FullCore>;

// The groups whose rows are not one shared body: group 4 (FE), and by operand size group 5 (FF),
// group 7 (0F 01) and group 8 (0F BA). The other groups' opcodes go straight to their shared body.
enum FullCoreGroup : unsigned {
    GROUP_FE, GROUP_FF_16, GROUP_FF_32, GROUP_0F01_16, GROUP_0F01_32, GROUP_BA_16, GROUP_BA_32, GROUP_COUNT
};

std::array<FullCoreEntry, 0x400> FullCoreOpcodeTable{};
std::array<FullCoreEntry, GROUP_COUNT * 8> FullCoreGroupTable{};
uint64_t table_arch = 0;   // the CPU type the tables were filtered for; 0 before the first build

int32_t Op_Invalid(FullCore& p) { return Fault(p, EXC_UD); }

// Peeks at the reg field of the ModRM byte; the row's body decodes the instruction itself.
template <FullCoreGroup g> int32_t Op_GroupRow(FullCore& p) {
    const unsigned reg = (FullCore::Read<uint8_t>(p.fetch_address) >> 3) & 7;
    return FullCoreGroupTable[g * 8 + reg](p);
}

// Empty rows complete with no effect beyond their length.
int32_t Op_EmptyRow(FullCore& p) {
    DecodeModrm(p);
    return END_NEXT;
}
int32_t Op_EmptyRowIb(FullCore& p) {
    DecodeModrm(p);
    ++p.fetch_address;
    return END_NEXT;
}

// FE /7: the ModRM operand decodes like any other, then the 16-bit callback number.
int32_t Op_CallbackEscape(FullCore& p) {
    DecodeModrm(p);
    callback_number = Fetch16(p);
    LazyFlags_Materialize();
    guest_regs.eip = NextEip(p);
    return END_CALLBACK;
}

// ---- no single-step trap: TF after a transfer or POPF leaves the run as it is ----

template <typename T, bool kCall> int32_t Op_FarDirect(FullCore& p) {
    const T off = FetchImm<T>(p);
    const uint16_t sel = Fetch16(p);
    LazyFlags_Materialize();
    if constexpr (kCall) CPU_FarCall(sizeof(T) == 4, sel, off, NextEip(p));
    else CPU_FarJump(sizeof(T) == 4, sel, off, NextEip(p));
    return END_JUMP;
}
template <typename T> int32_t Op_FarIndirect(FullCore& p) {   // FF /3, FF /5
    const Modrm m = DecodeModrm(p);
    if (m.IsReg()) return Fault(p, EXC_UD);
    const T off = Read<T>(p, m.addr);
    const uint16_t sel = Read<uint16_t>(p, m.addr + sizeof(T));
    LazyFlags_Materialize();
    if (m.Reg() == 3) CPU_FarCall(sizeof(T) == 4, sel, off, NextEip(p));
    else CPU_FarJump(sizeof(T) == 4, sel, off, NextEip(p));
    return END_JUMP;
}
template <typename T> int32_t Op_Iret(FullCore& p) {
    CPU_InterruptReturn(sizeof(T) == 4, NextEip(p));
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return END_LEAVE;
    return END_JUMP;
}
template <typename T> int32_t Op_Popf(FullCore& p) {
    if (CPU_InsnPOPF(sizeof(T) == 4)) return RaiseRecorded(p);
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) {
        guest_regs.eip = NextEip(p);
        LazyFlags_Materialize();
        return END_LEAVE;
    }
    return END_NEXT;
}

// Software interrupts leave the trap skip alone; INT3 needs IOPL 3 in virtual-8086 mode.
int32_t SoftInt(FullCore& p, uint32_t vector, uint32_t kind) {
    CPU_EnterInterrupt(vector, kind, NextEip(p));
    return END_JUMP;
}
int32_t Op_Int3(FullCore& p) { return SoftInt(p, 3, INTR_SOFTWARE); }
int32_t Op_IntN(FullCore& p) { const uint32_t n = Fetch8(p); return SoftInt(p, n, INTR_SOFTWARE); }
int32_t Op_Into(FullCore& p) { return LazyFlags_OF() ? SoftInt(p, 4, INTR_SOFTWARE) : END_NEXT; }
int32_t Op_Icebp(FullCore& p) { return SoftInt(p, 1, INTR_SOFTWARE | INTR_V86_PASS); }

// ---- STI, MOV SS and POP SS neither end the slice nor give a cycle back ----

int32_t Op_Sti(FullCore& p) { return CPU_InsnSTI() ? RaiseRecorded(p) : END_NEXT; }
int32_t Op_MovSwEw(FullCore& p) {
    const Modrm m = DecodeModrm(p);
    const uint16_t v = LoadE<uint16_t>(p, m);
    const unsigned reg = m.Reg();
    if (reg == SEG_CS || reg > SEG_GS) return Fault(p, EXC_UD);
    return CPU_SetSegGeneral(static_cast<SegIndex>(reg), v) ? RaiseRecorded(p) : SegmentLoaded(reg);
}
template <typename T> int32_t Op_PopSs(FullCore& p) {
    return CPU_PopSegment(SEG_SS, sizeof(T) == 4) ? RaiseRecorded(p) : END_SEGMENTS;
}

bool Is386Type(uint64_t arch) { return arch == CPU_ARCH_386 || arch == CPU_ARCH_386_SLOW; }

void BuildTables(uint64_t arch) {
    auto& t = FullCoreOpcodeTable;
    t.fill(&Op_Invalid);
    FillOpcodes<FullCore>(t.data());
    FillOpcodes0F<FullCore>(t.data());

    // Group rows from the shared group bodies, which decode every reg field themselves.
    auto& g = FullCoreGroupTable;
    for (unsigned reg = 0; reg < 8; ++reg) {
        g[GROUP_FE * 8 + reg] = reg < 2 ? t[0xFE] : &Op_EmptyRow;
        g[GROUP_FF_16 * 8 + reg] = t[0xFF];
        g[GROUP_FF_32 * 8 + reg] = t[0x2FF];
        g[GROUP_0F01_16 * 8 + reg] = reg == 5 ? &Op_Invalid : t[0x101];
        g[GROUP_0F01_32 * 8 + reg] = reg == 5 ? &Op_Invalid : t[0x301];
        g[GROUP_BA_16 * 8 + reg] = reg < 4 ? &Op_EmptyRowIb : t[0x1BA];
        g[GROUP_BA_32 * 8 + reg] = reg < 4 ? &Op_EmptyRowIb : t[0x3BA];
    }
    g[GROUP_FE * 8 + 7] = &Op_CallbackEscape;
    g[GROUP_FF_16 * 8 + 3] = g[GROUP_FF_16 * 8 + 5] = &Op_FarIndirect<uint16_t>;
    g[GROUP_FF_32 * 8 + 3] = g[GROUP_FF_32 * 8 + 5] = &Op_FarIndirect<uint32_t>;
    g[GROUP_FF_16 * 8 + 7] = g[GROUP_FF_32 * 8 + 7] = &Op_EmptyRow;
    t[0xFE] = t[0x2FE] = &Op_GroupRow<GROUP_FE>;
    t[0xFF] = &Op_GroupRow<GROUP_FF_16>;
    t[0x2FF] = &Op_GroupRow<GROUP_FF_32>;
    t[0x101] = &Op_GroupRow<GROUP_0F01_16>;
    t[0x301] = &Op_GroupRow<GROUP_0F01_32>;
    t[0x1BA] = &Op_GroupRow<GROUP_BA_16>;
    t[0x3BA] = &Op_GroupRow<GROUP_BA_32>;

    t[0x17] = &Op_PopSs<uint16_t>;
    t[0x217] = &Op_PopSs<uint32_t>;
    t[0x8E] = t[0x28E] = &Op_MovSwEw;
    t[0x9A] = &Op_FarDirect<uint16_t, true>;
    t[0x29A] = &Op_FarDirect<uint32_t, true>;
    t[0xEA] = &Op_FarDirect<uint16_t, false>;
    t[0x2EA] = &Op_FarDirect<uint32_t, false>;
    t[0x9D] = &Op_Popf<uint16_t>;
    t[0x29D] = &Op_Popf<uint32_t>;
    t[0xCF] = &Op_Iret<uint16_t>;
    t[0x2CF] = &Op_Iret<uint32_t>;
    t[0xCC] = t[0x2CC] = &Op_Int3;
    t[0xCD] = t[0x2CD] = &Op_IntN;
    t[0xCE] = t[0x2CE] = &Op_Into;
    t[0xF1] = t[0x2F1] = &Op_Icebp;
    t[0xFB] = t[0x2FB] = &Op_Sti;

    // Not provided here: INVD, WBINVD, RDTSC, CMPXCHG on bytes and words, ARPL with o32.
    for (const unsigned op : {0x108u, 0x308u, 0x109u, 0x309u, 0x131u, 0x331u, 0x1B0u, 0x3B0u, 0x1B1u, 0x263u}) {
        t[op] = &Op_Invalid;
    }
    // The 386 types lack XADD, CMPXCHG and BSWAP.
    if (Is386Type(arch)) {
        for (const unsigned op : {0x1C0u, 0x3C0u, 0x1C1u, 0x3C1u, 0x3B1u}) t[op] = &Op_Invalid;
        for (unsigned r = 0; r < 8; ++r) t[0x1C8 + r] = t[0x3C8 + r] = &Op_Invalid;
    }
    table_arch = arch;
}

}  // namespace
}  // namespace core

int32_t CoreFull_Run() {
    if (core::table_arch != cpu_arch_type) core::BuildTables(cpu_arch_type);
    core::FullCore d;
    return core::RunFrame(d, core::FullCoreOpcodeTable);
}

void CoreFull_Init() { core::BuildTables(cpu_arch_type); }
