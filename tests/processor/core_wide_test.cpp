// The operand-size (66) and address-size (67) forms of the one-byte opcodes, which the recorded
// 286 data never reaches. The arithmetic runs against the host CPU; addressing, the string
// instructions with 32-bit indexes and the 32-bit stack and control forms in real mode are
// tables of start states and the state each instruction must leave. Real mode here has no
// segment limit: an offset above FFFFh addresses past 64 KB, as the core's addressing defines.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "processor/cpu_support.h"
#include "processor/host_oracle.h"

namespace {

// Runs short machine-code programs on the emulated core and compares the registers, flags and
// memory they leave with a reference. For arithmetic the reference is the host processor, which
// executes the same instructions on the same start values; for the rest it is a table row of start
// and end values. Most tests follow one order: build a CpuMachine, load bytes ending in HLT or
// give an instruction budget, set guest_regs, drop the pending-flag record in lazy_flags, run,
// compare. The core's registers, segments, flags and memory are globals, so start values must be
// written before each run. Flags undefined after an instruction are masked out of the host
// comparison.
constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;
// Equals 8D5h. Besides serving as the widest comparison mask, it supplies the second start value
// of FLAGS in the host test and limits which bits the sequence test sets at random.
constexpr uint32_t ALL6 = CF | PF | AF | ZF | SF | OF;
constexpr uint32_t LOGIC = CF | PF | ZF | SF | OF;   // AF is undefined after AND, OR, XOR, TEST
// OF is left out because it is defined for a count of 1 alone; the rotate rows name it in
// flags_count1, which adds it back for that count.
constexpr uint32_t ROT = CF | PF | AF | ZF | SF;     // a rotate leaves the four others as they were
// OF is missing for the same reason as in ROT. With OF added for a count of 1, the mask becomes
// equal to LOGIC.
constexpr uint32_t SHIFT = CF | PF | ZF | SF;        // AF is undefined after a shift

// ---- arithmetic against the host ----
// The 32-bit forms, and the byte and word rotates and shifts whose counts reach past the width.

enum Check : unsigned { A = 1, B = 2, C = 4, D = 8 };   // registers compared besides the flags
// Where a shift or rotate gets its count. CL takes it from the register, Imm appends it as the
// last instruction byte, and One has it fixed in the opcode. None marks rows without a count, for
// which the second loop value goes to EBX instead.
enum class Count { None, CL, Imm, One };

// A row with a ModRM reg field runs twice: on EAX (ModRM C0h + reg) and on the operand at
// DS:2FFEh, where a dword straddles a page boundary; the host's EAX result is the memory's.
struct WideCase {
    // Shown in the failure trace, followed by " on memory" for the second run of a row.
    const char* what;
    // With reg 3, the bytes 66 01 become 66 01 D8 for the register form (C0h + 3 * 8 = D8h) and 66
    // 01 1E FE 2F for the memory form.
    std::vector<uint8_t> op;    // the bytes before the ModRM byte, or the whole instruction
    // Also picks the operation for group opcodes such as 81, F7 and D3, where the field is not a
    // register number. A row with -1 has no memory run, since its ModRM byte, if it has one, is
    // already part of op.
    int reg;                    // ModRM reg field; -1: op is the whole instruction
    std::vector<uint8_t> imm;   // bytes after the ModRM byte (an Imm count follows them)
    // Works on EAX even when the guest operand is in memory, so one host function serves both
    // forms. The Imm rows use a host shift by CL, because the count is a run-time value; the test
    // puts the same count in ECX.
    HostFn host;
    // A mask of A, B, C and D. A register left out of it is not looked at, so a row should name
    // the destination and also a source that has to survive.
    unsigned regs;
    // For instructions that leave flags alone, such as NOT, CWDE and XCHG, the rows give ALL6: the
    // host then shows the unchanged start flags and the core must show the same.
    uint32_t flags;             // flags compared whenever the instruction changes any
    uint32_t flags_count1 = 0;  // more flags compared for a shift count of 1
    Count count = Count::None;
    // Selects how many bytes WriteWidth stores and ReadWidth compares. The register form ignores
    // it and compares the whole of EAX, so a byte shift that disturbed bits 8 to 31 would be
    // noticed.
    unsigned width = 32;        // operand width: the memory form's size
    // Left false for SAR and the rotates, whose CF is compared even for such counts.
    bool cf_below_width = false;   // SHL, SHR: CF is undefined for a count of the width or more
};

// Bytes 2FFEh to 3001h, two on either side of 3000h. The address must fit 16 bits, because the
// memory form is encoded with a 16-bit displacement.
constexpr uint32_t MEM = 0x2FFE;
constexpr uint32_t SENTINEL = 0x5A5A5A5A;   // EAX in the memory form: must stay

// Host strings are in AT&T order, source first: "addl %%ebx, %%eax" adds EBX to EAX. The immediate
// stands twice in a row, little-endian in the guest bytes and as a number in the host string, and
// the two must agree: 78 56 34 12 goes with $0x12345678. Byte immediates of opcode 83 are
// sign-extended, so 80h pairs with $-128. CMP and TEST rows name A to prove that the destination
// is not written.
const WideCase kWide[] = {
    {"ADD EAX,EBX", {0x66, 0x01}, 3, {}, HOST("addl %%ebx, %%eax"), A, ALL6},
    {"OR EAX,EBX", {0x66, 0x09}, 3, {}, HOST("orl %%ebx, %%eax"), A, LOGIC},
    {"ADC EAX,EBX", {0x66, 0x11}, 3, {}, HOST("adcl %%ebx, %%eax"), A, ALL6},
    {"SBB EAX,EBX", {0x66, 0x19}, 3, {}, HOST("sbbl %%ebx, %%eax"), A, ALL6},
    {"AND EAX,EBX", {0x66, 0x21}, 3, {}, HOST("andl %%ebx, %%eax"), A, LOGIC},
    {"SUB EAX,EBX", {0x66, 0x29}, 3, {}, HOST("subl %%ebx, %%eax"), A, ALL6},
    {"XOR EAX,EBX", {0x66, 0x31}, 3, {}, HOST("xorl %%ebx, %%eax"), A, LOGIC},
    {"CMP EAX,EBX", {0x66, 0x39}, 3, {}, HOST("cmpl %%ebx, %%eax"), A, ALL6},
    {"TEST EAX,EBX", {0x66, 0x85}, 3, {}, HOST("testl %%ebx, %%eax"), A, LOGIC},
    {"ADD EBX,EAX (03)", {0x66, 0x03, 0xD8}, -1, {}, HOST("addl %%eax, %%ebx"), A | B, ALL6},
    {"ADC EBX,EAX (13)", {0x66, 0x13, 0xD8}, -1, {}, HOST("adcl %%eax, %%ebx"), A | B, ALL6},
    {"SBB EBX,EAX (1B)", {0x66, 0x1B, 0xD8}, -1, {}, HOST("sbbl %%eax, %%ebx"), A | B, ALL6},
    {"CMP EBX,EAX (3B)", {0x66, 0x3B, 0xD8}, -1, {}, HOST("cmpl %%eax, %%ebx"), A | B, ALL6},
    {"ADD EAX,imm32 (05)", {0x66, 0x05, 0xEF, 0xCD, 0xAB, 0x89}, -1, {}, HOST("addl $0x89ABCDEF, %%eax"), A, ALL6},
    {"ADC EAX,-1 (15)", {0x66, 0x15, 0xFF, 0xFF, 0xFF, 0xFF}, -1, {}, HOST("adcl $-1, %%eax"), A, ALL6},
    {"SBB EAX,80000000h (1D)", {0x66, 0x1D, 0x00, 0x00, 0x00, 0x80}, -1, {}, HOST("sbbl $0x80000000, %%eax"), A, ALL6},
    {"SUB EAX,1 (2D)", {0x66, 0x2D, 0x01, 0x00, 0x00, 0x00}, -1, {}, HOST("subl $1, %%eax"), A, ALL6},
    {"CMP EAX,7FFFFFFFh (3D)", {0x66, 0x3D, 0xFF, 0xFF, 0xFF, 0x7F}, -1, {}, HOST("cmpl $0x7FFFFFFF, %%eax"), A, ALL6},
    {"AND EAX,imm32 (25)", {0x66, 0x25, 0x0F, 0x0F, 0x0F, 0x0F}, -1, {}, HOST("andl $0x0F0F0F0F, %%eax"), A, LOGIC},
    {"OR EAX,imm32 (0D)", {0x66, 0x0D, 0x00, 0x01, 0x00, 0x80}, -1, {}, HOST("orl $0x80000100, %%eax"), A, LOGIC},
    {"XOR EAX,imm32 (35)", {0x66, 0x35, 0xFF, 0x00, 0xFF, 0x00}, -1, {}, HOST("xorl $0x00FF00FF, %%eax"), A, LOGIC},
    {"TEST EAX,imm32 (A9)", {0x66, 0xA9, 0x01, 0x00, 0x00, 0x80}, -1, {}, HOST("testl $0x80000001, %%eax"), A, LOGIC},
    {"ADD Ed,imm32 (81 /0)", {0x66, 0x81}, 0, {0x78, 0x56, 0x34, 0x12}, HOST("addl $0x12345678, %%eax"), A, ALL6},
    {"OR Ed,imm32 (81 /1)", {0x66, 0x81}, 1, {0x00, 0x00, 0x01, 0x00}, HOST("orl $0x10000, %%eax"), A, LOGIC},
    {"ADC Ed,imm32 (81 /2)", {0x66, 0x81}, 2, {0x00, 0x00, 0x00, 0x80}, HOST("adcl $0x80000000, %%eax"), A, ALL6},
    {"SBB Ed,imm32 (81 /3)", {0x66, 0x81}, 3, {0xFF, 0xFF, 0xFF, 0xFF}, HOST("sbbl $-1, %%eax"), A, ALL6},
    {"AND Ed,imm32 (81 /4)", {0x66, 0x81}, 4, {0x00, 0xFF, 0xFF, 0x00}, HOST("andl $0x00FFFF00, %%eax"), A, LOGIC},
    {"SUB Ed,imm32 (81 /5)", {0x66, 0x81}, 5, {0x01, 0x00, 0x00, 0x80}, HOST("subl $0x80000001, %%eax"), A, ALL6},
    {"XOR Ed,imm32 (81 /6)", {0x66, 0x81}, 6, {0x55, 0x55, 0x55, 0x55}, HOST("xorl $0x55555555, %%eax"), A, LOGIC},
    {"CMP Ed,imm32 (81 /7)", {0x66, 0x81}, 7, {0x00, 0x00, 0x00, 0x80}, HOST("cmpl $0x80000000, %%eax"), A, ALL6},
    {"ADD Ed,-1 (83 /0)", {0x66, 0x83}, 0, {0xFF}, HOST("addl $-1, %%eax"), A, ALL6},
    {"OR Ed,-127 (83 /1)", {0x66, 0x83}, 1, {0x81}, HOST("orl $-127, %%eax"), A, LOGIC},
    {"ADC Ed,127 (83 /2)", {0x66, 0x83}, 2, {0x7F}, HOST("adcl $127, %%eax"), A, ALL6},
    {"SBB Ed,-2 (83 /3)", {0x66, 0x83}, 3, {0xFE}, HOST("sbbl $-2, %%eax"), A, ALL6},
    {"AND Ed,-16 (83 /4)", {0x66, 0x83}, 4, {0xF0}, HOST("andl $-16, %%eax"), A, LOGIC},
    {"SUB Ed,-128 (83 /5)", {0x66, 0x83}, 5, {0x80}, HOST("subl $-128, %%eax"), A, ALL6},
    {"XOR Ed,-1 (83 /6)", {0x66, 0x83}, 6, {0xFF}, HOST("xorl $-1, %%eax"), A, LOGIC},
    {"CMP Ed,-128 (83 /7)", {0x66, 0x83}, 7, {0x80}, HOST("cmpl $-128, %%eax"), A, ALL6},
    {"TEST Ed,imm32 (F7 /0)", {0x66, 0xF7}, 0, {0xFF, 0x00, 0xFF, 0x00}, HOST("testl $0x00FF00FF, %%eax"), A, LOGIC},
    {"NOT Ed", {0x66, 0xF7}, 2, {}, HOST("notl %%eax"), A, ALL6},
    {"NEG Ed", {0x66, 0xF7}, 3, {}, HOST("negl %%eax"), A, ALL6},
    {"INC Ed (FF /0)", {0x66, 0xFF}, 0, {}, HOST("incl %%eax"), A, ALL6},
    {"DEC Ed (FF /1)", {0x66, 0xFF}, 1, {}, HOST("decl %%eax"), A, ALL6},
    {"INC EAX (40)", {0x66, 0x40}, -1, {}, HOST("incl %%eax"), A, ALL6},
    {"DEC EBX (4B)", {0x66, 0x4B}, -1, {}, HOST("decl %%ebx"), B, ALL6},
    {"ROL Ed,CL", {0x66, 0xD3}, 0, {}, HOST("roll %%cl, %%eax"), A, ROT, OF, Count::CL},
    {"ROR Ed,CL", {0x66, 0xD3}, 1, {}, HOST("rorl %%cl, %%eax"), A, ROT, OF, Count::CL},
    {"RCL Ed,CL", {0x66, 0xD3}, 2, {}, HOST("rcll %%cl, %%eax"), A, ROT, OF, Count::CL},
    {"RCR Ed,CL", {0x66, 0xD3}, 3, {}, HOST("rcrl %%cl, %%eax"), A, ROT, OF, Count::CL},
    {"SHL Ed,CL", {0x66, 0xD3}, 4, {}, HOST("shll %%cl, %%eax"), A, SHIFT, OF, Count::CL},
    {"SHR Ed,CL", {0x66, 0xD3}, 5, {}, HOST("shrl %%cl, %%eax"), A, SHIFT, OF, Count::CL},
    {"SHL Ed,CL by /6", {0x66, 0xD3}, 6, {}, HOST("shll %%cl, %%eax"), A, SHIFT, OF, Count::CL},
    {"SAR Ed,CL", {0x66, 0xD3}, 7, {}, HOST("sarl %%cl, %%eax"), A, SHIFT, OF, Count::CL},
    {"ROL Ed,imm8", {0x66, 0xC1}, 0, {}, HOST("roll %%cl, %%eax"), A, ROT, OF, Count::Imm},
    {"ROR Ed,imm8", {0x66, 0xC1}, 1, {}, HOST("rorl %%cl, %%eax"), A, ROT, OF, Count::Imm},
    {"RCL Ed,imm8", {0x66, 0xC1}, 2, {}, HOST("rcll %%cl, %%eax"), A, ROT, OF, Count::Imm},
    {"RCR Ed,imm8", {0x66, 0xC1}, 3, {}, HOST("rcrl %%cl, %%eax"), A, ROT, OF, Count::Imm},
    {"SHL Ed,imm8", {0x66, 0xC1}, 4, {}, HOST("shll %%cl, %%eax"), A, SHIFT, OF, Count::Imm},
    {"SHR Ed,imm8", {0x66, 0xC1}, 5, {}, HOST("shrl %%cl, %%eax"), A, SHIFT, OF, Count::Imm},
    {"SAR Ed,imm8", {0x66, 0xC1}, 7, {}, HOST("sarl %%cl, %%eax"), A, SHIFT, OF, Count::Imm},
    {"ROL Ed,1", {0x66, 0xD1}, 0, {}, HOST("roll $1, %%eax"), A, ROT, OF, Count::One},
    {"ROR Ed,1", {0x66, 0xD1}, 1, {}, HOST("rorl $1, %%eax"), A, ROT, OF, Count::One},
    {"RCL Ed,1", {0x66, 0xD1}, 2, {}, HOST("rcll $1, %%eax"), A, ROT, OF, Count::One},
    {"RCR Ed,1", {0x66, 0xD1}, 3, {}, HOST("rcrl $1, %%eax"), A, ROT, OF, Count::One},
    {"SHL Ed,1", {0x66, 0xD1}, 4, {}, HOST("shll $1, %%eax"), A, SHIFT, OF, Count::One},
    {"SHR Ed,1", {0x66, 0xD1}, 5, {}, HOST("shrl $1, %%eax"), A, SHIFT, OF, Count::One},
    {"SAR Ed,1", {0x66, 0xD1}, 7, {}, HOST("sarl $1, %%eax"), A, SHIFT, OF, Count::One},
    // The byte and word rotates and shifts, for the counts at and past their widths.
    {"ROL AL,CL", {0xD2}, 0, {}, HOST("rolb %%cl, %%al"), A, ROT, OF, Count::CL, 8},
    {"ROR AL,CL", {0xD2}, 1, {}, HOST("rorb %%cl, %%al"), A, ROT, OF, Count::CL, 8},
    {"RCL AL,CL", {0xD2}, 2, {}, HOST("rclb %%cl, %%al"), A, ROT, OF, Count::CL, 8},
    {"RCR AL,CL", {0xD2}, 3, {}, HOST("rcrb %%cl, %%al"), A, ROT, OF, Count::CL, 8},
    {"SHL AL,CL", {0xD2}, 4, {}, HOST("shlb %%cl, %%al"), A, SHIFT, OF, Count::CL, 8, true},
    {"SHR AL,CL", {0xD2}, 5, {}, HOST("shrb %%cl, %%al"), A, SHIFT, OF, Count::CL, 8, true},
    {"SAR AL,CL", {0xD2}, 7, {}, HOST("sarb %%cl, %%al"), A, SHIFT, OF, Count::CL, 8},
    {"RCL AL,imm8", {0xC0}, 2, {}, HOST("rclb %%cl, %%al"), A, ROT, OF, Count::Imm, 8},
    {"ROR AL,imm8", {0xC0}, 1, {}, HOST("rorb %%cl, %%al"), A, ROT, OF, Count::Imm, 8},
    {"SAR AL,imm8", {0xC0}, 7, {}, HOST("sarb %%cl, %%al"), A, SHIFT, OF, Count::Imm, 8},
    {"ROL AX,CL", {0xD3}, 0, {}, HOST("rolw %%cl, %%ax"), A, ROT, OF, Count::CL, 16},
    {"ROR AX,CL", {0xD3}, 1, {}, HOST("rorw %%cl, %%ax"), A, ROT, OF, Count::CL, 16},
    {"RCL AX,CL", {0xD3}, 2, {}, HOST("rclw %%cl, %%ax"), A, ROT, OF, Count::CL, 16},
    {"RCR AX,CL", {0xD3}, 3, {}, HOST("rcrw %%cl, %%ax"), A, ROT, OF, Count::CL, 16},
    {"SHL AX,CL", {0xD3}, 4, {}, HOST("shlw %%cl, %%ax"), A, SHIFT, OF, Count::CL, 16, true},
    {"SHR AX,CL", {0xD3}, 5, {}, HOST("shrw %%cl, %%ax"), A, SHIFT, OF, Count::CL, 16, true},
    {"SAR AX,CL", {0xD3}, 7, {}, HOST("sarw %%cl, %%ax"), A, SHIFT, OF, Count::CL, 16},
    {"ROL AX,imm8", {0xC1}, 0, {}, HOST("rolw %%cl, %%ax"), A, ROT, OF, Count::Imm, 16},
    {"RCR AX,imm8", {0xC1}, 3, {}, HOST("rcrw %%cl, %%ax"), A, ROT, OF, Count::Imm, 16},
    {"SHR AX,imm8", {0xC1}, 5, {}, HOST("shrw %%cl, %%ax"), A, SHIFT, OF, Count::Imm, 16, true},
    {"MUL EDX", {0x66, 0xF7, 0xE2}, -1, {}, HOST("mull %%edx"), A | D, CF | OF},
    {"IMUL EAX", {0x66, 0xF7, 0xE8}, -1, {}, HOST("imull %%eax"), A | D, CF | OF},
    {"CWDE", {0x66, 0x98}, -1, {}, HOST("cwtl"), A, ALL6},
    {"XCHG EAX,EBX (93)", {0x66, 0x93}, -1, {}, HOST("xchgl %%ebx, %%eax"), A | B, ALL6},
    {"XCHG EAX,ECX (91)", {0x66, 0x91}, -1, {}, HOST("xchgl %%ecx, %%eax"), A | C, ALL6},
    {"XCHG Ed,EBX (87)", {0x66, 0x87}, 3, {}, HOST("xchgl %%ebx, %%eax"), A | B, ALL6},
};

// An instruction that leaves the flags pending before the one under test, so the test also
// covers how each reads or folds a pending record: of another width (its upper bits stale), a
// shift, NEG, and an INC that keeps CF in FLAGS. The host runs the same pair; EDX is theirs.
struct PreCase {
    // Empty in the first row, which gives the runs without a preceding instruction. The bytes go
    // in front of the tested instruction in the same program, with nothing between them that would
    // settle the flags.
    std::vector<uint8_t> code;
    // Null for the empty row; the start registers then go to the tested instruction's host
    // function as they are.
    HostFn host;
    // Removed from the comparison even if the tested instruction defines them again. After the SAR
    // of DL by 3, for instance, an ADD is compared without AF and OF, while after the CMP it is
    // compared with all six.
    uint32_t undefined = 0;   // flags the manuals leave undefined after it: not compared
};
// None of these writes EAX, EBX or ECX, which matters because ECX may hold the shift count and the
// test compares against loop values it put there. The ones that change EDX change it on the host
// too, so MUL EDX sees the same factor on both sides.
const PreCase kPre[] = {
    {{}, nullptr},
    {{0x66, 0x81, 0xFA, 0x00, 0x00, 0x00, 0x80}, HOST("cmpl $0x80000000, %%edx")},
    {{0xC0, 0xFA, 0x03}, HOST("sarb $3, %%dl"), AF | OF},
    {{0x66, 0xF7, 0xDA}, HOST("negl %%edx")},
    {{0x66, 0xD1, 0xEA}, HOST("shrl $1, %%edx"), AF},
    {{0x42}, HOST("incw %%dx")},
};

// 32 is a case of its own because shifting a 32-bit 1 by 32 is undefined in C++. The others give
// FFh for 8 and FFFFh for 16.
uint32_t WidthMask(unsigned width) { return width == 32 ? 0xFFFFFFFF : (1u << width) - 1; }
// Prepares the memory operand for one run and must be called before each, since most instructions
// overwrite it. With width 8 and v = 12345678h the dword at MEM ends as A5A5A578h.
void WriteWidth(unsigned width, uint32_t v) {
    MEMORY_WriteDword(MEM, 0xA5A5A5A5);   // bytes past a narrower operand must stay
    if (width == 8) MEMORY_WriteByte(MEM, v);
    else if (width == 16) MEMORY_WriteWord(MEM, v);
    else MEMORY_WriteDword(MEM, v);
}
// Fetches the operand after the run and, for a byte or word, checks that the filler from
// WriteWidth is still around it. For width 16 the upper half must still read A5A5h. A disturbed
// filler is recorded as a failure, yet the operand is still returned, so the caller's own
// comparison is reported as well.
uint32_t ReadWidth(unsigned width) {
    const uint32_t v = MEMORY_ReadDword(MEM);
    if (width < 32) { EXPECT_EQ(v & ~WidthMask(width), 0xA5A5A5A5 & ~WidthMask(width)) << "bytes past the operand"; }
    return v & WidthMask(width);
}

// Walks through instruction, register or memory form, first value, second value and both start
// flags. For each combination the host computes the expected state first, then the core runs the
// assembled bytes and the two are compared. Guest registers, pending flags and memory are
// rewritten inside the innermost loop, so no run depends on the one before.
TEST(CoreWide, ArithmeticMatchesTheHostCpu) {
    CpuMachine m;
    const std::vector<uint32_t> values = OracleValues(3);
    // Counts are masked to five bits, so 32 acts as 0 and 31 is the largest effective one. 8 and
    // 16 equal the narrow widths; 9 and 17 are the full cycles of RCL and RCR on a byte and a
    // word, where CF counts as one more bit.
    const std::vector<uint32_t> counts = {0, 1, 8, 9, 16, 17, 31, 32};
    // All six flags clear, then all set: a flag the instruction must keep shows either way,
    // and ADC, SBB, RCL and RCR see both carries.
    const uint64_t starts[] = {0x2, 0x2 | ALL6};
    // The fixed seed makes a failure repeatable. An added or removed draw shifts the sequence and
    // thereby changes the inputs of all later cases.
    std::mt19937 rng(7);
    for (const WideCase& op : kWide) {
        for (const bool mem : {false, true}) {
            // The operands of these rows are fixed in their bytes, so there is no ModRM byte to
            // turn into a memory reference.
            if (mem && op.reg < 0) continue;
            for (const uint32_t a : values) {
                // For a count row the second loop runs over counts instead of operand values.
                const std::vector<uint32_t> seconds = op.count == Count::None ? values : counts;
                for (const uint32_t second : seconds) {
                    // A shift or rotate does not read EBX, so count rows fill it at random while
                    // second serves as the count.
                    const uint32_t b = op.count == Count::None ? second : rng();
                    // ECX holds the count even for the Imm and One rows: the Imm host functions
                    // shift by CL, and the flag mask further down is chosen from c. A One row
                    // still goes round eight times with c = 1, each time with fresh EBX, EDX and
                    // preceding instruction.
                    const uint32_t c = op.count == Count::None ? rng() : op.count == Count::One ? 1 : second;
                    const uint32_t d = rng();
                    // Drawn per operand pair instead of looped over, which keeps the number of
                    // runs down; over the many pairs of a row the different predecessors come up.
                    // Both start flags use the same draw.
                    const PreCase& pre = kPre[rng() % std::size(kPre)];
                    std::vector<uint8_t> code = pre.code;
                    code.insert(code.end(), op.op.begin(), op.op.end());
                    // The order is that of the instruction encoding: opcode, ModRM, displacement,
                    // immediate. The count byte of an Imm row can therefore come only after this
                    // block.
                    if (op.reg >= 0) {
                        // Mod 0 with rm 6 means a bare 16-bit displacement, stored low byte first
                        // as FE 2F. For reg 3 the ModRM byte is 06h + 18h = 1Eh.
                        if (mem) code.insert(code.end(), {static_cast<uint8_t>(0x06 | op.reg << 3), MEM & 0xFF, MEM >> 8});
                        else code.push_back(static_cast<uint8_t>(0xC0 | op.reg << 3));
                        code.insert(code.end(), op.imm.begin(), op.imm.end());
                    }
                    if (op.count == Count::Imm) code.push_back(static_cast<uint8_t>(c));
                    // HLT ends the run, and its position is what the IP check below relies on.
                    code.push_back(0xF4);
                    for (const uint64_t start : starts) {
                        SCOPED_TRACE(testing::Message() << op.what << (mem ? " on memory" : "") << std::hex << " eax "
                                                        << a << " ebx " << b << " ecx " << c << " edx " << d
                                                        << " flags " << start << " after " << pre.code.size()
                                                        << " bytes of a first instruction");
                        // The host executes the preceding instruction alone, and its result, flags
                        // included, is the input for the tested one. The guest gets the unmodified
                        // a, b, c, d and start, because its program contains both instructions.
                        const Regs before = pre.host ? pre.host({a, b, c, d, start}) : Regs{a, b, c, d, start};
                        const Regs want = op.host(before);
                        m.Code(code);
                        // In the memory form the value a goes to memory, so an instruction that
                        // wrongly worked on EAX would change the sentinel.
                        guest_regs.eax = mem ? SENTINEL : a;
                        guest_regs.ebx = b;
                        guest_regs.ecx = c;
                        guest_regs.edx = d;
                        guest_regs.flags = start;
                        // Drops a record left over from the previous run. Otherwise the core could
                        // work out flags from that old result and not from the value just stored
                        // in FLAGS.
                        lazy_flags.kind = LF_NONE;
                        if (mem) WriteWidth(op.width, a);
                        ASSERT_TRUE(CpuMachine::RunToHalt(1));
                        // IP must stand just behind the HLT. An exception would have led execution
                        // through an interrupt vector to another place, and comparing registers
                        // after that would only mislead.
                        ASSERT_EQ(CpuMachine::Ip(), CpuMachine::CODE + code.size()) << "faulted";
                        if (op.regs & A) {
                            // The memory result is cut to the operand width because the host kept
                            // the upper bits of EAX, which were never part of the memory operand.
                            // For ROL on a byte, only want.a & FFh is expected in memory.
                            EXPECT_EQ(mem ? ReadWidth(op.width) : guest_regs.eax, mem ? want.a & WidthMask(op.width) : want.a);
                            if (mem) { EXPECT_EQ(guest_regs.eax, SENTINEL); }
                        }
                        if (op.regs & B) { EXPECT_EQ(guest_regs.ebx, want.b); }
                        if (op.regs & C) { EXPECT_EQ(guest_regs.ecx, want.c); }
                        if (op.regs & D) { EXPECT_EQ(guest_regs.edx, want.d); }
                        uint32_t mask = op.flags;
                        // Which flags count depends on the masked count, so the mask is refined
                        // per run. Example: SHR AX by 17 starts with CF, PF, ZF and SF and loses
                        // CF, as 17 is not below 16; by 1 it gains OF; by 32 all six must be those
                        // from before the shift.
                        if (op.count != Count::None) {
                            // A count of 0 modulo 32 changes nothing, flags included.
                            if ((c & 31) == 0) mask = ALL6;
                            if ((c & 31) == 1) mask |= op.flags_count1;
                            // Comes after the zero-count case on purpose: a masked count of 0 is
                            // below every width, so CF stays compared there. For 32-bit operands
                            // the condition cannot hold, since the masked count is at most 31.
                            if (op.cf_below_width && (c & 31) >= op.width) mask &= ~CF;
                        }
                        // Done last, because a zero count has just put all six flags back, among
                        // them those that the preceding instruction left undefined.
                        mask &= ~pre.undefined;
                        EXPECT_EQ(static_cast<uint32_t>(guest_regs.flags) & mask, static_cast<uint32_t>(want.flags) & mask)
                            << std::hex << "flags " << guest_regs.flags << " host " << want.flags;
                        // Stops at the first failing combination; the remaining ones would repeat
                        // the same message many times over. This also catches failures recorded
                        // inside ReadWidth.
                        if (testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

// ---- random sequences against the host ----

// Short runs of ALU, shift and rotate instructions of all three widths, with branches on the
// flags, run as one block: every instruction finds the flags its predecessor left pending. The
// host runs the same instructions one after another. A flag that an instruction leaves
// undefined stays out of the comparison until one defines it again, and no instruction that
// reads a flag follows while that flag is undefined.
struct SeqOp {
    // Register forms, plus branches that skip one instruction. No row touches memory, so comparing
    // four registers and the flags covers the result.
    std::vector<uint8_t> code;
    HostFn host;
    // Masks that drive the bookkeeping in the test. A flag in none of the first two keeps its
    // value and its status: after INC, CF is as defined or undefined as before. A flag in reads
    // keeps the row from being chosen while that flag is undefined.
    uint32_t defines, undefines, reads;
};
// A branch row counts as defining nothing although the skipped INC EAX would set five flags.
// Whether the branch is taken depends on the data, and on the taken path the flags stay as they
// were, so claiming them as defined would compare an undefined flag. The displacement 02 is the
// length of 66 40. When adding a row, keep bytes, host string and masks in step: a flag missing
// from undefines shows up as a false mismatch, one missing from reads lets an undefined value
// steer the result.
const SeqOp kSeqOps[] = {
    {{0x66, 0x01, 0xD8}, HOST("addl %%ebx, %%eax"), ALL6, 0, 0},
    {{0x66, 0x11, 0xC1}, HOST("adcl %%eax, %%ecx"), ALL6, 0, CF},
    {{0x66, 0x19, 0xD3}, HOST("sbbl %%edx, %%ebx"), ALL6, 0, CF},
    {{0x66, 0x29, 0xCA}, HOST("subl %%ecx, %%edx"), ALL6, 0, 0},
    {{0x66, 0x39, 0xC3}, HOST("cmpl %%eax, %%ebx"), ALL6, 0, 0},
    {{0x66, 0x21, 0xD0}, HOST("andl %%edx, %%eax"), LOGIC, AF, 0},
    {{0x66, 0x09, 0xD9}, HOST("orl %%ebx, %%ecx"), LOGIC, AF, 0},
    {{0x66, 0x31, 0xC8}, HOST("xorl %%ecx, %%eax"), LOGIC, AF, 0},
    {{0x66, 0x85, 0xC2}, HOST("testl %%eax, %%edx"), LOGIC, AF, 0},
    {{0x66, 0x83, 0xD0, 0x7F}, HOST("adcl $127, %%eax"), ALL6, 0, CF},
    {{0x66, 0x83, 0xDA, 0xFF}, HOST("sbbl $-1, %%edx"), ALL6, 0, CF},
    {{0x66, 0x81, 0xC3, 0x00, 0x00, 0x00, 0x80}, HOST("addl $0x80000000, %%ebx"), ALL6, 0, 0},
    {{0x66, 0x40}, HOST("incl %%eax"), ALL6 & ~CF, 0, 0},
    {{0x66, 0x4B}, HOST("decl %%ebx"), ALL6 & ~CF, 0, 0},
    {{0x66, 0xFF, 0xC2}, HOST("incl %%edx"), ALL6 & ~CF, 0, 0},
    {{0x66, 0xF7, 0xD9}, HOST("negl %%ecx"), ALL6, 0, 0},
    {{0x66, 0xF7, 0xD2}, HOST("notl %%edx"), 0, 0, 0},
    {{0x66, 0xD1, 0xE0}, HOST("shll $1, %%eax"), LOGIC, AF, 0},
    {{0x66, 0xD1, 0xEB}, HOST("shrl $1, %%ebx"), LOGIC, AF, 0},
    {{0x66, 0xD1, 0xF9}, HOST("sarl $1, %%ecx"), LOGIC, AF, 0},
    {{0x66, 0xD1, 0xC2}, HOST("roll $1, %%edx"), CF | OF, 0, 0},
    {{0x66, 0xD1, 0xC8}, HOST("rorl $1, %%eax"), CF | OF, 0, 0},
    {{0x66, 0xD1, 0xD3}, HOST("rcll $1, %%ebx"), CF | OF, 0, CF},
    {{0x66, 0xD1, 0xD9}, HOST("rcrl $1, %%ecx"), CF | OF, 0, CF},
    {{0x66, 0xC1, 0xE2, 0x03}, HOST("shll $3, %%edx"), SHIFT, AF | OF, 0},
    {{0x66, 0xF7, 0xE3}, HOST("mull %%ebx"), CF | OF, PF | AF | ZF | SF, 0},
    {{0x66, 0xF7, 0xE9}, HOST("imull %%ecx"), CF | OF, PF | AF | ZF | SF, 0},
    {{0x66, 0x98}, HOST("cwtl"), 0, 0, 0},
    {{0x66, 0x99}, HOST("cltd"), 0, 0, 0},
    {{0x66, 0x93}, HOST("xchgl %%ebx, %%eax"), 0, 0, 0},
    {{0x01, 0xD8}, HOST("addw %%bx, %%ax"), ALL6, 0, 0},
    {{0x11, 0xD1}, HOST("adcw %%dx, %%cx"), ALL6, 0, CF},
    {{0x19, 0xC2}, HOST("sbbw %%ax, %%dx"), ALL6, 0, CF},
    {{0x41}, HOST("incw %%cx"), ALL6 & ~CF, 0, 0},
    {{0x4A}, HOST("decw %%dx"), ALL6 & ~CF, 0, 0},
    {{0xF7, 0xDB}, HOST("negw %%bx"), ALL6, 0, 0},
    {{0xC1, 0xC3, 0x03}, HOST("rolw $3, %%bx"), CF, OF, 0},
    {{0x00, 0xD8}, HOST("addb %%bl, %%al"), ALL6, 0, 0},
    {{0x10, 0xE1}, HOST("adcb %%ah, %%cl"), ALL6, 0, CF},
    {{0x18, 0xD7}, HOST("sbbb %%dl, %%bh"), ALL6, 0, CF},
    {{0x28, 0xE8}, HOST("subb %%ch, %%al"), ALL6, 0, 0},
    {{0xFE, 0xC2}, HOST("incb %%dl"), ALL6 & ~CF, 0, 0},
    {{0xFE, 0xC8}, HOST("decb %%al"), ALL6 & ~CF, 0, 0},
    {{0xF6, 0xD9}, HOST("negb %%cl"), ALL6, 0, 0},
    {{0x80, 0xFB, 0x80}, HOST("cmpb $0x80, %%bl"), ALL6, 0, 0},
    {{0xC0, 0xF8, 0x03}, HOST("sarb $3, %%al"), SHIFT, AF | OF, 0},
    {{0xC0, 0xD9, 0x03}, HOST("rcrb $3, %%cl"), CF, OF, CF},
    {{0xF6, 0xE3}, HOST("mulb %%bl"), CF | OF, PF | AF | ZF | SF, 0},
    {{0x9E}, HOST("sahf"), CF | PF | AF | ZF | SF, 0, 0},
    {{0xF5}, HOST("cmc"), 0, 0, CF},
    {{0xF9}, HOST("stc"), CF, 0, 0},
    {{0xF8}, HOST("clc"), CF, 0, 0},
    // A taken branch skips the INC EAX after it.
    {{0x74, 0x02, 0x66, 0x40}, HOST("jz 1f\n\tincl %%eax\n1:"), 0, 0, ZF},
    {{0x72, 0x02, 0x66, 0x40}, HOST("jc 1f\n\tincl %%eax\n1:"), 0, 0, CF},
    {{0x70, 0x02, 0x66, 0x40}, HOST("jo 1f\n\tincl %%eax\n1:"), 0, 0, OF},
    {{0x78, 0x02, 0x66, 0x40}, HOST("js 1f\n\tincl %%eax\n1:"), 0, 0, SF},
    {{0x7A, 0x02, 0x66, 0x40}, HOST("jp 1f\n\tincl %%eax\n1:"), 0, 0, PF},
    {{0x76, 0x02, 0x66, 0x40}, HOST("jbe 1f\n\tincl %%eax\n1:"), 0, 0, CF | ZF},
    {{0x7C, 0x02, 0x66, 0x40}, HOST("jl 1f\n\tincl %%eax\n1:"), 0, 0, SF | OF},
    {{0x7E, 0x02, 0x66, 0x40}, HOST("jle 1f\n\tincl %%eax\n1:"), 0, 0, ZF | SF | OF},
};

// Each round draws six instructions, advances the host state r through them one by one and
// collects their bytes into a single program. The core then runs that program once from the saved
// start state and must end where r did. Since only the end is compared, the trace lists start
// registers and instruction bytes, enough to replay a failure by hand.
TEST(CoreWide, RandomSequencesMatchTheHostCpu) {
    CpuMachine m;
    const std::vector<uint32_t> values = OracleValues(13);
    std::mt19937 rng(17);
    constexpr int kSequences = 20000, kLength = 6;
    for (int n = 0; n < kSequences; ++n) {
        // The braces fix left-to-right evaluation, so the draws reach EAX, EBX, ECX, EDX and FLAGS
        // in a defined order. Bit 1 of FLAGS reads as 1 on x86 and is set here for that reason.
        Regs r{values[rng() % values.size()], values[rng() % values.size()], values[rng() % values.size()],
               values[rng() % values.size()], 0x2 | (rng() & ALL6)};
        // Kept because r is overwritten while the program is being built, whereas the guest has to
        // begin from the first state.
        const Regs start = r;
        // Empty at the start: all six flags have known values then.
        uint32_t undefined = 0;
        std::vector<uint8_t> code;
        testing::Message listing;
        for (int i = 0; i < kLength; ++i) {
            const SeqOp* op;
            // Draws again until the instruction reads no undefined flag. After MUL, which leaves
            // ZF undefined, JZ is rejected but JC is allowed. The loop ends because the table has
            // many rows that read nothing.
            do op = &kSeqOps[rng() % std::size(kSeqOps)];
            while (op->reads & undefined);
            code.insert(code.end(), op->code.begin(), op->code.end());
            // The unary plus turns the byte into an int; without it the stream would print a
            // character in place of a hex number.
            for (uint8_t b : op->code) listing << std::hex << " " << +b;
            listing << " |";
            r = op->host(r);
            // Defined flags leave the set first, then the undefined ones enter it. SHL by 3 gives
            // AF and OF; a following INC defines both and empties the set; a MUL after that leaves
            // PF, AF, ZF and SF in it.
            undefined = (undefined & ~op->defines) | op->undefines;
        }
        code.push_back(0xF4);
        SCOPED_TRACE(testing::Message() << std::hex << "eax " << start.a << " ebx " << start.b << " ecx " << start.c
                                        << " edx " << start.d << " flags " << start.flags << ":" << listing);
        m.Code(code);
        guest_regs.eax = start.a;
        guest_regs.ebx = start.b;
        guest_regs.ecx = start.c;
        guest_regs.edx = start.d;
        guest_regs.flags = start.flags;
        // The first instruction has to see the flags just stored; from then on the records pass
        // from instruction to instruction within the program.
        lazy_flags.kind = LF_NONE;
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        EXPECT_EQ(guest_regs.eax, r.a);
        EXPECT_EQ(guest_regs.ebx, r.b);
        EXPECT_EQ(guest_regs.ecx, r.c);
        EXPECT_EQ(guest_regs.edx, r.d);
        // Only flags that are defined after the last instruction take part. After a closing SHL by
        // 3 these are CF, PF, ZF and SF.
        const uint32_t mask = ALL6 & ~undefined;
        EXPECT_EQ(static_cast<uint32_t>(guest_regs.flags) & mask, static_cast<uint32_t>(r.flags) & mask)
            << std::hex << "flags " << guest_regs.flags << " host " << r.flags << " compared " << mask;
        // One failing sequence is enough to work on, so the other rounds are skipped.
        if (testing::Test::HasFailure()) return;
    }
}

// ---- state tables: addressing, strings, stack and control ----

enum Loc { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, EIP, FLAGS, FLAGBITS, CS, DS, ES, SS, M8, M16, M32, TRAP };
// One item of a start or end state: a register, a segment, flags, a memory cell or the single-step
// state. The first eight Loc names follow the x86 register numbers, and RunStateCase uses them as
// an index counted from guest_regs.eax, so their order must not change.
struct Val {
    Loc loc;
    uint32_t value;
    // For memory this is independent of segment registers, which lets a row show what segment the
    // core applied: with SS = 1000h and ESP = 100h the cell is 10100h.
    uint32_t where = 0;   // memory: the linear address; FLAGBITS: the flags compared
};
// Takes the address before the value, while Val stores the value first; rows that spell out the
// braces must use the order of Val. A width other than 8 or 16 is treated as 32.
Val Mem(unsigned bits, uint32_t address, uint32_t value) { return {bits == 8 ? M8 : bits == 16 ? M16 : M32, value, address}; }
// For expected values only. The bits must lie within the mask, otherwise the comparison cannot
// succeed: Flags(ZF | CF, ZF) demands ZF set and CF clear and ignores the rest.
Val Flags(uint32_t mask, uint32_t bits) { return {FLAGBITS, bits, mask}; }

// A row of the tables below, run by RunStateCase. Whatever in does not mention keeps the value a
// new CpuMachine has, and whatever out does not mention is not checked.
struct StateCase {
    const char* what;
    std::vector<uint8_t> code;
    // Start values are applied in list order. Expected ones may include cells that should not
    // change, such as the dwords just outside a string operation.
    std::vector<Val> in, out;
    // Branch rows need a budget because nothing is placed at their target; a run to HLT would go
    // on through whatever lies there.
    int insns = 0;                       // 0: run to a HLT appended to the code
    // Rows that place code at FFF0h use this to let a branch cross 64 KB: FFF0h + 3 + 20h =
    // 10013h.
    uint32_t at = CpuMachine::CODE;
    bool code32 = false;                 // run as 32-bit code (operand and address size 32)
};

// Translates the table's names into the core's segment indexes. A location that is no segment
// would come out as SEG_SS, so callers test for the range first.
constexpr SegIndex SegOf(Loc l) { return l == CS ? SEG_CS : l == DS ? SEG_DS : l == ES ? SEG_ES : SEG_SS; }

// Executes one table row on a CpuMachine of its own, so that segments, stack and code size changed
// by one row do not carry over. A failed assertion leaves this function alone; the calling loop
// goes on with the next row, and the trace names the row concerned.
void RunStateCase(const StateCase& c) {
    SCOPED_TRACE(c.what);
    CpuMachine m;
    std::vector<uint8_t> code = c.code;
    // With a budget no HLT is added, and the code after the tested instruction is not meant to be
    // reached.
    if (c.insns == 0) code.push_back(0xF4);
    m.Code(code, c.at);
    // Picks the default operand and address size. In the rows with code32, the prefixes 66 and 67
    // thus select 16 bits in place of 32.
    cpu_state.code_big = c.code32;
    // Precedes the start values, so a FLAGS entry, or the machine's own flags, is what the first
    // instruction sees.
    lazy_flags.kind = LF_NONE;
    // Entries for CS, EIP, FLAGBITS and TRAP match none of the branches and have no effect on the
    // start state. The start address is given by the at field instead.
    for (const Val& v : c.in) {
        // Relies on eight consecutive 32-bit fields in guest_regs from eax on, in the order of
        // Loc: ESI is 6, hence the seventh.
        if (v.loc <= EDI) (&guest_regs.eax)[v.loc] = v.value;
        else if (v.loc == FLAGS) CPU_WriteFlags(v.value, 0xFFFFFFFF);
        else if (v.loc >= DS && v.loc <= SS) CPU_SetSegGeneral(SegOf(v.loc), v.value);
        else if (v.loc == M8) MEMORY_WriteByte(v.where, v.value);
        else if (v.loc == M16) MEMORY_WriteWord(v.where, v.value);
        else if (v.loc == M32) MEMORY_WriteDword(v.where, v.value);
    }
    // A run to HLT suits repeated string instructions, whose length in executed steps would
    // otherwise have to be worked out for each row.
    if (c.insns == 0) {
        ASSERT_TRUE(CpuMachine::RunToHalt());
    } else {
        // The budget is an upper limit for rows that end earlier, as the single-step rows with 100
        // do.
        CpuMachine::Run(c.insns);
    }
    for (const Val& v : c.out) {
        switch (v.loc) {
            case EIP: EXPECT_EQ(guest_regs.eip, v.value) << "EIP"; break;
            // Compares the full register, including the bits above the six arithmetic flags, which
            // is how the POPFD and IRETD rows show what may be written.
            case FLAGS: EXPECT_EQ(static_cast<uint32_t>(guest_regs.flags), v.value) << "FLAGS"; break;
            // Here the field where carries the mask and not an address.
            case FLAGBITS: EXPECT_EQ(static_cast<uint32_t>(guest_regs.flags) & v.where, v.value) << "FLAGS"; break;
            case CS: case DS: case ES: case SS:
                // Selector and base are both checked, since the core keeps them apart and a load
                // must update the two together. In real mode the base is sixteen times the
                // selector: 2000h gives 20000h.
                EXPECT_EQ(guest_segs.selector[SegOf(v.loc)], v.value) << "segment " << v.loc;
                EXPECT_EQ(guest_segs.base[SegOf(v.loc)], v.value << 4) << "segment base " << v.loc;
                break;
            case M8: EXPECT_EQ(MEMORY_ReadByte(v.where), v.value) << std::hex << "byte at " << v.where; break;
            case M16: EXPECT_EQ(MEMORY_ReadWord(v.where), v.value) << std::hex << "word at " << v.where; break;
            case M32: EXPECT_EQ(MEMORY_ReadDword(v.where), v.value) << std::hex << "dword at " << v.where; break;
            // Asks whether the core has switched to single stepping; a value of 0 in the row
            // demands that it has not.
            case TRAP: EXPECT_EQ(CPU_SingleStepping(), v.value != 0) << "single-step runner"; break;
            // Takes the eight general registers, through the same indexing as the start values.
            default: EXPECT_EQ((&guest_regs.eax)[v.loc], v.value) << "register " << v.loc; break;
        }
    }
}

// A pattern that no start register of the load rows contains, so finding it in the destination
// proves that the intended cell was read.
constexpr uint32_t MARK = 0xCAFEF00D;

// MOV EAX,[...] with 66 67 in 16-bit code: the value read shows the linear address used, EIP
// how many SIB and displacement bytes were taken.
const StateCase kAddressing[] = {
    {"[EBX+ECX]", {0x66, 0x67, 0x8B, 0x04, 0x0B}, {{EBX, 0x20000}, {ECX, 0x345}, Mem(32, 0x20345, MARK)}, {{EAX, MARK}, {EIP, 0x1005}}, 1},
    {"[EBX+ECX*2]", {0x66, 0x67, 0x8B, 0x04, 0x4B}, {{EBX, 0x20000}, {ECX, 0x345}, Mem(32, 0x2068A, MARK)}, {{EAX, MARK}}, 1},
    {"[EBX+ECX*4]", {0x66, 0x67, 0x8B, 0x04, 0x8B}, {{EBX, 0x20000}, {ECX, 0x345}, Mem(32, 0x20D14, MARK)}, {{EAX, MARK}}, 1},
    {"[EBX+ECX*8]", {0x66, 0x67, 0x8B, 0x04, 0xCB}, {{EBX, 0x20000}, {ECX, 0x345}, Mem(32, 0x21A28, MARK)}, {{EAX, MARK}}, 1},
    {"SIB index 4 adds nothing, whatever the scale", {0x66, 0x67, 0x8B, 0x04, 0xE3},
     {{EBX, 0x20000}, Mem(32, 0x20000, MARK)}, {{EAX, MARK}, {EIP, 0x1005}}, 1},
    {"SIB base 5 with mod 0: disp32 and no base, with DS", {0x66, 0x67, 0x8B, 0x04, 0x8D, 0x00, 0x00, 0x02, 0x00},
     {{ECX, 0x10}, {EBP, 0x5000}, {SS, 0x1000}, Mem(32, 0x20040, MARK)}, {{EAX, MARK}, {EIP, 0x1009}}, 1},
    {"SIB base EBP with disp8 takes SS", {0x66, 0x67, 0x8B, 0x44, 0x0D, 0x08},
     {{EBP, 0x100}, {ECX, 0x20}, {SS, 0x1000}, Mem(32, 0x10128, MARK)}, {{EAX, MARK}, {EIP, 0x1006}}, 1},
    {"SIB base ESP takes SS", {0x66, 0x67, 0x8B, 0x04, 0x24}, {{ESP, 0x100}, {SS, 0x1000}, Mem(32, 0x10100, MARK)}, {{EAX, MARK}}, 1},
    {"SIB base ESP with an index", {0x66, 0x67, 0x8B, 0x04, 0x0C},
     {{ESP, 0x100}, {ECX, 0x10}, {SS, 0x1000}, Mem(32, 0x10110, MARK)}, {{EAX, MARK}}, 1},
    {"SIB with disp32", {0x66, 0x67, 0x8B, 0x84, 0x0B, 0x00, 0x10, 0x00, 0x00},
     {{EBX, 0x20000}, {ECX, 0x345}, Mem(32, 0x21345, MARK)}, {{EAX, MARK}, {EIP, 0x1009}}, 1},
    {"SIB with a negative disp8", {0x66, 0x67, 0x8B, 0x44, 0x0B, 0xFC},
     {{EBX, 0x20000}, {ECX, 0x345}, Mem(32, 0x20341, MARK)}, {{EAX, MARK}, {EIP, 0x1006}}, 1},
    {"[ESI+EBP*2] takes DS: the index never chooses the segment", {0x66, 0x67, 0x8B, 0x04, 0x6E},
     {{ESI, 0x20000}, {EBP, 0x100}, {SS, 0x1000}, Mem(32, 0x20200, MARK)}, {{EAX, MARK}}, 1},
    {"disp32 alone (mod 0, rm 5) with DS", {0x66, 0x67, 0x8B, 0x05, 0x56, 0x34, 0x02, 0x00},
     {{DS, 0x1000}, {EBP, 0x4000}, {SS, 0x2000}, Mem(32, 0x33456, MARK)}, {{EAX, MARK}, {EIP, 0x1008}}, 1},
    {"[EBP+d8] takes SS", {0x66, 0x67, 0x8B, 0x45, 0xFC}, {{EBP, 0x10004}, {SS, 0x1000}, Mem(32, 0x20000, MARK)}, {{EAX, MARK}, {EIP, 0x1005}}, 1},
    {"[EBP+d32] takes SS", {0x66, 0x67, 0x8B, 0x85, 0x00, 0x00, 0x01, 0x00},
     {{EBP, 0x20}, {SS, 0x1000}, Mem(32, 0x20020, MARK)}, {{EAX, MARK}, {EIP, 0x1008}}, 1},
    {"[EDI] (mod 0, rm 7)", {0x66, 0x67, 0x8B, 0x07}, {{EDI, 0x45678}, Mem(32, 0x45678, MARK)}, {{EAX, MARK}, {EIP, 0x1004}}, 1},
    {"[EAX+d8] into EAX", {0x66, 0x67, 0x8B, 0x40, 0x7F}, {{EAX, 0x50000}, Mem(32, 0x5007F, MARK)}, {{EAX, MARK}}, 1},
    {"ES override on [EBP+d8]", {0x26, 0x66, 0x67, 0x8B, 0x45, 0x10},
     {{EBP, 0x100}, {SS, 0x1000}, {ES, 0x3000}, Mem(32, 0x30110, MARK)}, {{EAX, MARK}, {EIP, 0x1006}}, 1},
    {"ES override on a SIB ESP base", {0x26, 0x66, 0x67, 0x8B, 0x04, 0x24},
     {{ESP, 0x100}, {SS, 0x1000}, {ES, 0x3000}, Mem(32, 0x30100, MARK)}, {{EAX, MARK}}, 1},
    {"the offset wraps at 4 GB", {0x66, 0x67, 0x8B, 0x43, 0x20}, {{EBX, 0xFFFFFFF0}, {DS, 0x2000}, Mem(32, 0x20010, MARK)}, {{EAX, MARK}}, 1},
    {"segment base plus offset wraps at 4 GB", {0x66, 0x67, 0x8B, 0x03}, {{EBX, 0xFFF00020}, {DS, 0xFFFF}, Mem(32, 0x10, MARK)}, {{EAX, MARK}}, 1},
    {"a store through a SIB ESP base goes to SS", {0x66, 0x67, 0x89, 0x1C, 0x24},
     {{EBX, MARK}, {ESP, 0x100}, {SS, 0x1000}}, {{M32, MARK, 0x10100}, {EIP, 0x1005}}, 1},
    {"without 67 the same ModRM is [BX]", {0x66, 0x8B, 0x07}, {{EBX, 0x12340100}, Mem(32, 0x100, MARK)}, {{EAX, MARK}, {EIP, 0x1003}}, 1},
    {"67 holds for its own instruction only", {0x66, 0x67, 0x8B, 0x03, 0x66, 0x8B, 0x0F},
     {{EBX, 0x10004}, Mem(32, 0x10004, MARK), Mem(32, 0x0004, 0x12345678)}, {{EAX, MARK}, {ECX, 0x12345678}, {EIP, 0x1007}}, 2},
    {"67 makes the moffs offset 32-bit", {0x67, 0x66, 0xA1, 0x00, 0x00, 0x02, 0x00}, {Mem(32, 0x20000, MARK)}, {{EAX, MARK}, {EIP, 0x1007}}, 1},
    {"67 XLAT adds AL to all of EBX", {0x67, 0xD7}, {{EBX, 0x21000}, {EAX, 0x05}, Mem(8, 0x21005, 0x9C)}, {{EAX, 0x9C}, {EIP, 0x1002}}, 1},
    {"67 LEA is the bare 32-bit offset despite an override", {0x26, 0x66, 0x67, 0x8D, 0x44, 0x8B, 0x10},
     {{EBX, 0x20000}, {ECX, 0x345}, {ES, 0x3000}}, {{EAX, 0x20D24}, {EIP, 0x1007}}, 1},
    {"16-bit LEA of a 32-bit address keeps the upper half", {0x67, 0x8D, 0x44, 0x8B, 0x10},
     {{EAX, 0xAAAA0000}, {EBX, 0x20000}, {ECX, 0x345}}, {{EAX, 0xAAAA0D24}}, 1},
};

// Each row puts MARK into the one cell that the correct address selects. For [EBX+ECX*8], SIB byte
// CBh means scale 8, index ECX, base EBX: 20000h + 345h * 8 = 21A28h. The default segment is
// tested by giving SS a base different from DS, so a wrong choice reads another cell. In the wrap
// rows the sum is cut to 32 bits: FFFF0h + FFF00020h gives 10h.
TEST(CoreWide, AddressSizeAndSibAddressing) {
    for (const StateCase& c : kAddressing) RunStateCase(c);
}

// String instructions and the count branches with 67: ECX, ESI and EDI in full 32 bits.
const StateCase kWideStrings[] = {
    {"67 REP MOVSB moves ECX bytes past 64 KB", {0x67, 0xF3, 0xA4},
     {{ECX, 0x10003}, {ESI, 0x20000}, {EDI, 0x40000}, Mem(8, 0x20000, 0x66), Mem(8, 0x30002, 0x77)},
     {{ECX, 0}, {ESI, 0x30003}, {EDI, 0x50003}, Mem(8, 0x40000, 0x66), Mem(8, 0x50002, 0x77)}},
    {"67 REP STOSD with DF set steps EDI down", {0x67, 0x66, 0xF3, 0xAB},
     {{FLAGS, 0x402}, {ECX, 3}, {EDI, 0x2000C}, {EAX, 0x11223344}},
     {{ECX, 0}, {EDI, 0x20000}, Mem(32, 0x2000C, 0x11223344), Mem(32, 0x20008, 0x11223344),
      Mem(32, 0x20004, 0x11223344), Mem(32, 0x20000, 0), Mem(32, 0x20010, 0)}},
    {"67 REP MOVSD with DF set steps both by -4", {0x67, 0x66, 0xF3, 0xA5},
     {{FLAGS, 0x402}, {ECX, 2}, {ESI, 0x20004}, {EDI, 0x40004}, Mem(32, 0x20004, MARK), Mem(32, 0x20000, 0x01020304)},
     {{ECX, 0}, {ESI, 0x1FFFC}, {EDI, 0x3FFFC}, Mem(32, 0x40004, MARK), Mem(32, 0x40000, 0x01020304)}},
    {"67 LODSB reads at ESI past 64 KB", {0x67, 0xAC}, {{ESI, 0x12345}, {EAX, 0xFFFFFF00}, Mem(8, 0x12345, 0xA5)},
     {{EAX, 0xFFFFFFA5}, {ESI, 0x12346}}},
    {"67 LODSD with DF set", {0x67, 0x66, 0xAD}, {{FLAGS, 0x402}, {ESI, 0x12344}, Mem(32, 0x12344, MARK)},
     {{EAX, MARK}, {ESI, 0x12340}}},
    {"67 REPNE SCASB finds a byte past 64 KB", {0x67, 0xF2, 0xAE},
     {{EDI, 0x2FFF0}, {ECX, 0x20000}, {EAX, 0x5A}, Mem(8, 0x30010, 0x5A)},
     {{EDI, 0x30011}, {ECX, 0x1FFDF}, Flags(ZF, ZF)}},
    {"67 REPE CMPSB stops after the first difference", {0x67, 0xF3, 0xA6},
     {{ESI, 0x2FFFE}, {EDI, 0x4FFFE}, {ECX, 0x100}, Mem(8, 0x30003, 0x11), Mem(8, 0x50003, 0x22)},
     {{ECX, 0xFA}, {ESI, 0x30004}, {EDI, 0x50004}, Flags(CF | ZF | SF, CF | SF)}},
    {"16-bit addressing wraps SI and DI and keeps their upper halves", {0xA4},
     {{ESI, 0x1234FFFF}, {EDI, 0x5678FFFF}, {DS, 0x1000}, {ES, 0x2000}, Mem(8, 0x1FFFF, 0x42)},
     {{ESI, 0x12340000}, {EDI, 0x56780000}, Mem(8, 0x2FFFF, 0x42)}},
    {"16-bit REP counts CX alone", {0xF3, 0xAA}, {{ECX, 0x10002}, {EDI, 0x100}, {EAX, 0x33}},
     {{ECX, 0x10000}, {EDI, 0x102}, Mem(8, 0x101, 0x33), Mem(8, 0x102, 0)}},
    {"67 JECXZ tests all of ECX", {0x67, 0xE3, 0x10}, {{ECX, 0x10000}}, {{EIP, 0x1003}}, 1},
    {"67 JECXZ with ECX 0 is taken", {0x67, 0xE3, 0x10}, {{ECX, 0}}, {{EIP, 0x1013}}, 1},
    {"67 LOOPZ counts ECX", {0x67, 0xE1, 0x10}, {{ECX, 0x10001}, {FLAGS, 0x42}}, {{ECX, 0x10000}, {EIP, 0x1013}}, 1},
    {"67 LOOPZ falls through with ZF clear", {0x67, 0xE1, 0x10}, {{ECX, 5}, {FLAGS, 0x2}}, {{ECX, 4}, {EIP, 0x1003}}, 1},
    {"67 LOOPNZ stops when ECX reaches 0", {0x67, 0xE0, 0x10}, {{ECX, 1}, {FLAGS, 0x2}}, {{ECX, 0}, {EIP, 0x1003}}, 1},
    {"67 LOOP from ECX 0 wraps to all ones", {0x67, 0xE2, 0x10}, {{ECX, 0}}, {{ECX, 0xFFFFFFFF}, {EIP, 0x1013}}, 1},
    {"66 LOOP counts CX and branches on all of EIP", {0x66, 0xE2, 0x20}, {{ECX, 0x30002}}, {{ECX, 0x30001}, {EIP, 0x10013}}, 1, 0xFFF0},
};

// Expected pointers and counts follow from the elements processed. REPNE SCASB starts at 2FFF0h
// and finds its byte at 30010h, which makes 21h comparisons: EDI ends one past the match at 30011h
// and ECX at 20000h - 21h = 1FFDFh. The high halves of the start values are chosen so that a core
// using 16 bits ends visibly elsewhere: JECXZ with ECX = 10000h would jump if it tested CX.
TEST(CoreWide, StringsAndCountBranchesWithAddressSize32) {
    for (const StateCase& c : kWideStrings) RunStateCase(c);
}

// 66 stack and control forms in real mode (SS 0, ESP F000h, CS:IP 0000:1000h at the start).
const StateCase kWideStack[] = {
    {"PUSH EAX", {0x66, 0x50}, {{EAX, 0x89ABCDEF}}, {{ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x89ABCDEF)}, 1},
    {"POP EBX", {0x66, 0x5B}, {Mem(32, 0xF000, MARK)}, {{EBX, MARK}, {ESP, 0xF004}}, 1},
    {"PUSH ESP pushes the value before the push; a 16-bit stack keeps ESP's upper half", {0x66, 0x54},
     {{ESP, 0x1234F000}}, {{ESP, 0x1234EFFC}, Mem(32, 0xEFFC, 0x1234F000)}, 1},
    {"PUSH imm32", {0x66, 0x68, 0x78, 0x56, 0x34, 0x12}, {}, {{ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x12345678), {EIP, 0x1006}}, 1},
    {"PUSH imm8 sign-extends to a dword", {0x66, 0x6A, 0x80}, {}, {{ESP, 0xEFFC}, Mem(32, 0xEFFC, 0xFFFFFF80), {EIP, 0x1003}}, 1},
    {"PUSHAD", {0x66, 0x60},
     {{EAX, 0x11}, {ECX, 0x22}, {EDX, 0x33}, {EBX, 0x44}, {EBP, 0x66}, {ESI, 0x77}, {EDI, 0x88}},
     {{ESP, 0xEFE0}, Mem(32, 0xEFFC, 0x11), Mem(32, 0xEFF8, 0x22), Mem(32, 0xEFF4, 0x33), Mem(32, 0xEFF0, 0x44),
      Mem(32, 0xEFEC, 0xF000), Mem(32, 0xEFE8, 0x66), Mem(32, 0xEFE4, 0x77), Mem(32, 0xEFE0, 0x88)}, 1},
    {"POPAD discards the ESP slot", {0x66, 0x61},
     {{ESP, 0xEFE0}, Mem(32, 0xEFFC, 0x11), Mem(32, 0xEFF8, 0x22), Mem(32, 0xEFF4, 0x33), Mem(32, 0xEFF0, 0x44),
      Mem(32, 0xEFEC, 0xDEAD), Mem(32, 0xEFE8, 0x66), Mem(32, 0xEFE4, 0x77), Mem(32, 0xEFE0, 0x88)},
     {{ESP, 0xF000}, {EAX, 0x11}, {ECX, 0x22}, {EDX, 0x33}, {EBX, 0x44}, {EBP, 0x66}, {ESI, 0x77}, {EDI, 0x88}}, 1},
    {"PUSHFD clears RF", {0x66, 0x9C}, {{FLAGS, 0x2 | 0x1 | 0x10000 | 0x40000 | 0x200000}},
     {{ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x240003)}, 1},
    {"POPFD writes CF..NT, AC and ID, never RF or VM", {0x66, 0x9D}, {Mem(32, 0xF000, 0xFFFFFEFF)},
     {{FLAGS, 0x247ED7}, {ESP, 0xF004}, {EIP, 0x1002}}, 1},
    // The ID bit follows every FLAGS write on this CPU type, so a 16-bit POPF clears it.
    {"POPF keeps AC and clears ID", {0x9D}, {{FLAGS, 0x240002}, Mem(16, 0xF000, 0xFEFF)},
     {{FLAGS, 0x47ED7}, {ESP, 0xF002}}, 1},
    {"CALL rel32", {0x66, 0xE8, 0x00, 0x00, 0x01, 0x00}, {}, {{EIP, 0x11006}, {ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x1006)}, 1},
    {"RET pops a dword", {0x66, 0xC3}, {Mem(32, 0xF000, 0x00012345)}, {{EIP, 0x12345}, {ESP, 0xF004}}, 1},
    {"RET imm16 pops a dword", {0x66, 0xC2, 0x08, 0x00}, {Mem(32, 0xF000, 0x00012345)}, {{EIP, 0x12345}, {ESP, 0xF00C}}, 1},
    // The immediate goes onto the whole ESP, past the 16-bit stack's wrap.
    {"RET imm16 adds to all of ESP", {0xC2, 0x04, 0x00}, {{ESP, 0xFFFC}, Mem(16, 0xFFFC, 0x2000)},
     {{EIP, 0x2000}, {ESP, 0x10002}}, 1},
    {"far CALL ptr16:32 pushes a dword CS and EIP", {0x66, 0x9A, 0x45, 0x23, 0x01, 0x00, 0x00, 0x20},
     {Mem(32, 0xEFFC, 0xFFFFFFFF)},
     {{CS, 0x2000}, {EIP, 0x12345}, {ESP, 0xEFF8}, Mem(32, 0xEFFC, 0), Mem(32, 0xEFF8, 0x1008)}, 1},
    {"far JMP ptr16:32", {0x66, 0xEA, 0x45, 0x23, 0x01, 0x00, 0x00, 0x20}, {}, {{CS, 0x2000}, {EIP, 0x12345}, {ESP, 0xF000}}, 1},
    {"RETF pops EIP and the low word of a dword CS", {0x66, 0xCB},
     {Mem(32, 0xF000, 0x00010010), Mem(32, 0xF004, 0xABCD2000)}, {{CS, 0x2000}, {EIP, 0x10010}, {ESP, 0xF008}}, 1},
    {"RETF imm16", {0x66, 0xCA, 0x04, 0x00}, {Mem(32, 0xF000, 0x00010010), Mem(32, 0xF004, 0x2000)},
     {{CS, 0x2000}, {EIP, 0x10010}, {ESP, 0xF00C}}, 1},
    {"CALL FAR m16:32", {0x66, 0xFF, 0x1E, 0x00, 0x20}, {Mem(32, 0x2000, 0x00012345), Mem(16, 0x2004, 0x3000)},
     {{CS, 0x3000}, {EIP, 0x12345}, {ESP, 0xEFF8}, Mem(32, 0xEFFC, 0), Mem(32, 0xEFF8, 0x1005)}, 1},
    {"JMP FAR m16:32", {0x66, 0xFF, 0x2E, 0x00, 0x20}, {Mem(32, 0x2000, 0x00012345), Mem(16, 0x2004, 0x3000)},
     {{CS, 0x3000}, {EIP, 0x12345}, {ESP, 0xF000}}, 1},
    {"CALL EBX", {0x66, 0xFF, 0xD3}, {{EBX, 0x00012345}}, {{EIP, 0x12345}, {ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x1003)}, 1},
    {"JMP EBX", {0x66, 0xFF, 0xE3}, {{EBX, 0x00012345}}, {{EIP, 0x12345}, {ESP, 0xF000}}, 1},
    {"PUSH dword [mem]", {0x66, 0xFF, 0x36, 0x00, 0x20}, {Mem(32, 0x2000, MARK)}, {{ESP, 0xEFFC}, Mem(32, 0xEFFC, MARK)}, 1},
    {"POP dword [mem]", {0x66, 0x8F, 0x06, 0x00, 0x20}, {Mem(32, 0xF000, MARK)}, {{ESP, 0xF004}, Mem(32, 0x2000, MARK)}, 1},
    {"POP [ESP] stores at the ESP after the pop", {0x66, 0x67, 0x8F, 0x04, 0x24}, {Mem(32, 0xF000, MARK)},
     {{ESP, 0xF004}, Mem(32, 0xF004, MARK), {EIP, 0x1005}}, 1},
    {"IRETD pops EIP, a dword CS and EFLAGS", {0x66, 0xCF},
     {Mem(32, 0xF000, 0x00012345), Mem(32, 0xF004, 0xFFFF2000), Mem(32, 0xF008, 0xFFFFFEFF)},
     {{EIP, 0x12345}, {CS, 0x2000}, {FLAGS, 0x247ED7}, {ESP, 0xF00C}}, 1},
    {"ENTER 16,0", {0x66, 0xC8, 0x10, 0x00, 0x00}, {{EBP, 0x12345678}},
     {{EBP, 0xEFFC}, {ESP, 0xEFEC}, Mem(32, 0xEFFC, 0x12345678), {EIP, 0x1005}}, 1},
    {"ENTER 8,2 copies one outer frame pointer", {0x66, 0xC8, 0x08, 0x00, 0x02}, {{EBP, 0xF100}, Mem(32, 0xF0FC, 0xAAAA5555)},
     {{EBP, 0xEFFC}, {ESP, 0xEFEC}, Mem(32, 0xEFFC, 0xF100), Mem(32, 0xEFF8, 0xAAAA5555), Mem(32, 0xEFF4, 0xEFFC)}, 1},
    {"LEAVE", {0x66, 0xC9}, {{EBP, 0xE000}, {ESP, 0x100}, Mem(32, 0xE000, MARK)}, {{ESP, 0xE004}, {EBP, MARK}}, 1},
    {"16-bit LEAVE keeps the upper half of EBP", {0xC9}, {{EBP, 0x1234E000}, Mem(16, 0xE000, 0xBEEF)},
     {{ESP, 0xE002}, {EBP, 0x1234BEEF}}, 1},
    {"INT in real mode pushes a 16-bit frame whatever the operand size", {0x66, 0xCD, 0x21},
     {{FLAGS, 0x202}, Mem(16, 0x84, 0x3000), Mem(16, 0x86, 0)},
     {{EIP, 0x3000}, {CS, 0}, {ESP, 0xEFFA}, Mem(16, 0xEFFE, 0x202), Mem(16, 0xEFFC, 0), Mem(16, 0xEFFA, 0x1003), Flags(0x200, 0)}, 1},
    {"PUSH ES writes the selector as a dword", {0x66, 0x06}, {{ES, 0x1234}, Mem(32, 0xEFFC, 0xFFFFFFFF)},
     {{ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x1234)}, 1},
    {"POP ES takes the low word of a dword", {0x66, 0x07}, {Mem(32, 0xF000, 0xABCD4321)}, {{ES, 0x4321}, {ESP, 0xF004}}, 1},
    {"JMP rel32", {0x66, 0xE9, 0x00, 0x00, 0x01, 0x00}, {}, {{EIP, 0x11006}}, 1},
    {"JMP rel8 does not wrap at 64 KB", {0x66, 0xEB, 0x20}, {}, {{EIP, 0x10013}}, 1, 0xFFF0},
    {"Jcc rel8 does not wrap at 64 KB", {0x66, 0x74, 0x20}, {{FLAGS, 0x42}}, {{EIP, 0x10013}}, 1, 0xFFF0},
    {"MOV EAX,ES zero-extends the selector", {0x66, 0x8C, 0xC0}, {{EAX, 0xFFFFFFFF}, {ES, 0x1234}}, {{EAX, 0x1234}}, 1},
    {"MOV [mem],ES writes one word", {0x66, 0x8C, 0x06, 0x00, 0x20}, {{ES, 0x1234}, Mem(32, 0x2000, 0xFFFFFFFF)},
     {Mem(32, 0x2000, 0xFFFF1234)}, 1},
    {"LDS takes the selector after a dword offset", {0x66, 0xC5, 0x06, 0x00, 0x20},
     {Mem(32, 0x2000, MARK), Mem(16, 0x2004, 0x5000)}, {{EAX, MARK}, {DS, 0x5000}}, 1},
    {"LES", {0x66, 0xC4, 0x1E, 0x00, 0x20}, {Mem(32, 0x2000, MARK), Mem(16, 0x2004, 0x5000)}, {{EBX, MARK}, {ES, 0x5000}}, 1},
    {"BOUND compares dwords: inside", {0x66, 0x62, 0x06, 0x00, 0x20},
     {{EAX, 0x18000}, Mem(32, 0x2000, 0x10000), Mem(32, 0x2004, 0x20000)}, {{EIP, 0x1005}}, 1},
    {"BOUND compares dwords: below the lower bound", {0x66, 0x62, 0x06, 0x00, 0x20},
     {{EAX, 0}, Mem(32, 0x2000, 0x10000), Mem(32, 0x2004, 0x20000), Mem(16, 0x14, 0x3000), Mem(16, 0x16, 0)},
     {{EIP, 0x3000}, Mem(16, 0xEFFA, 0x1000)}, 1},
    {"MOV dword [mem],imm32", {0x66, 0xC7, 0x06, 0x00, 0x20, 0x78, 0x56, 0x34, 0x12}, {},
     {Mem(32, 0x2000, 0x12345678), {EIP, 0x1009}}, 1},
    {"MOV EAX,moffs16", {0x66, 0xA1, 0x00, 0x20}, {Mem(32, 0x2000, MARK)}, {{EAX, MARK}, {EIP, 0x1004}}, 1},
    {"MOV moffs16,EAX", {0x66, 0xA3, 0x00, 0x20}, {{EAX, MARK}}, {Mem(32, 0x2000, MARK), {EIP, 0x1004}}, 1},
    {"LEA EAX of a 16-bit address is the 16-bit offset, zero-extended", {0x66, 0x8D, 0x80, 0x34, 0x12},
     {{EAX, 0xFFFFFFFF}, {EBX, 0x1234FFFF}, {ESI, 0x1}}, {{EAX, 0x1234}, {EIP, 0x1005}}, 1},
    {"ARPL in real mode raises #UD", {0x66, 0x63, 0xC0}, {{EAX, 0x1234}, Mem(16, 0x18, 0x3000), Mem(16, 0x1A, 0)},
     {{EIP, 0x3000}, {EAX, 0x1234}, Mem(16, 0xEFFA, 0x1000)}, 1},
    {"a fault in a prefixed instruction is taken at its first prefix", {0x26, 0x67, 0x66, 0xF7, 0x33},
     {{EBX, 0x20000}, {EAX, MARK}, Mem(16, 0, 0x3000), Mem(16, 2, 0)},
     {{EIP, 0x3000}, {EAX, MARK}, Mem(16, 0xEFFA, 0x1000)}, 1},
};

// Stack rows check the stored dword as well as ESP, since a word push could leave a plausible low
// half. In ENTER 8,2 the old EBP goes to EFFCh, the outer pointer read at F0FCh to EFF8h and the
// new frame pointer to EFF4h; 8 bytes of locals bring ESP to EFECh. The flag images FFFFFEFFh
// leave out bit 8, TF, so that loading them does not start single stepping. Rows that expect an
// exception write its vector first and recognise the handler by EIP = 3000h.
TEST(CoreWide, StackAndControlWithOperandSize32) {
    for (const StateCase& c : kWideStack) RunStateCase(c);
}

// A far CALL or JMP and IRETD that leave TF set hand the next instruction to the single-step
// runner; a far return does not. The targets hold a HLT.
const StateCase kWideTraps[] = {
    {"66 far JMP with TF set", {0x66, 0xEA, 0x10, 0x00, 0x00, 0x00, 0x00, 0x20}, {{FLAGS, 0x102}, Mem(8, 0x20010, 0xF4)},
     {{TRAP, 1}, {CS, 0x2000}, {EIP, 0x10}}, 100},
    {"66 far CALL with TF set", {0x66, 0x9A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x20}, {{FLAGS, 0x102}, Mem(8, 0x20010, 0xF4)},
     {{TRAP, 1}, {CS, 0x2000}, {EIP, 0x10}, {ESP, 0xEFF8}}, 100},
    {"66 CALL FAR m16:32 with TF set", {0x66, 0xFF, 0x1E, 0x00, 0x30},
     {{FLAGS, 0x102}, Mem(32, 0x3000, 0x10), Mem(16, 0x3004, 0x2000), Mem(8, 0x20010, 0xF4)}, {{TRAP, 1}, {EIP, 0x10}}, 100},
    {"66 IRETD that pops TF", {0x66, 0xCF},
     {Mem(32, 0xF000, 0x10), Mem(32, 0xF004, 0x2000), Mem(32, 0xF008, 0x102), Mem(8, 0x20010, 0xF4)},
     {{TRAP, 1}, {CS, 0x2000}, {EIP, 0x10}, {FLAGS, 0x102}}, 100},
    {"66 POPFD that sets TF", {0x66, 0x9D}, {Mem(32, 0xF000, 0x102)}, {{TRAP, 1}, {EIP, 0x1002}}, 100},
    {"66 RETF to TF set does not trap", {0x66, 0xCB}, {{FLAGS, 0x102}, Mem(32, 0xF000, 0x10), Mem(32, 0xF004, 0x2000), Mem(8, 0x20010, 0xF4)},
     {{TRAP, 0}, {CS, 0x2000}, {EIP, 0x11}}, 100},
};

// The budget of 100 would allow the HLT at the target to run, so EIP tells whether it did. Where
// the trap takes hold, EIP stays at 10h, on the HLT; in the RETF row it is 11h, behind the HLT.
// TRAP checks the core's mode directly as well.
TEST(CoreWide, FarTransfersWithOperandSize32StartSingleStepping) {
    for (const StateCase& c : kWideTraps) RunStateCase(c);
}

// Flags the manuals leave undefined and the core defines: MUL's ZF from the low half, IMUL's
// ZF kept, AF set by a shift, and the rotates' OF from the result for every count.
const StateCase kDefinedHere[] = {
    {"MUL sets ZF for a zero low half", {0x66, 0xF7, 0xE3}, {{EAX, 0x10000}, {EBX, 0x10000}, {FLAGS, 0x2}},
     {{EAX, 0}, {EDX, 1}, Flags(ZF | CF | OF, ZF | CF | OF)}, 1},
    {"MUL clears ZF for a non-zero low half", {0x66, 0xF7, 0xE3}, {{EAX, 3}, {EBX, 5}, {FLAGS, 0x42}},
     {{EAX, 15}, {EDX, 0}, Flags(ZF | CF | OF, 0)}, 1},
    {"IMUL keeps ZF clear", {0x66, 0xF7, 0xEB}, {{EAX, 0}, {EBX, 5}, {FLAGS, 0x2}}, {{EAX, 0}, Flags(ZF | CF | OF, 0)}, 1},
    {"IMUL keeps ZF set", {0x66, 0xF7, 0xEB}, {{EAX, 3}, {EBX, 5}, {FLAGS, 0x42}}, {{EAX, 15}, Flags(ZF | CF | OF, ZF)}, 1},
    {"SHL sets AF", {0x66, 0xD1, 0xE0}, {{EAX, 1}, {FLAGS, 0x2}}, {{EAX, 2}, Flags(AF, AF)}, 1},
    {"SAR by 5 sets AF and clears OF", {0x66, 0xC1, 0xF8, 0x05}, {{EAX, 0x80000000}, {FLAGS, 0x802}},
     {{EAX, 0xFC000000}, Flags(AF | OF, AF)}, 1},
    {"ROL by 3 takes OF from the result", {0x66, 0xC1, 0xC0, 0x03}, {{EAX, 0x20000000}, {FLAGS, 0x2}},
     {{EAX, 1}, Flags(CF | OF, CF | OF)}, 1},
    {"RCR by 2 takes OF from the result", {0x66, 0xC1, 0xD8, 0x02}, {{EAX, 2}, {FLAGS, 0x3}},
     {{EAX, 0x40000000}, Flags(CF | OF, CF | OF)}, 1},
};

// These results cannot come from the host comparison, which masks such flags out, so the table
// fixes them and a change in the core shows. RCR of 2 by 2 with CF set: the first step gives
// 80000001h with CF 0, the second 40000000h with CF 1; the top two bits differ, so OF is set. For
// MUL, 10000h squared leaves EAX 0 and EDX 1, which sets ZF along with CF and OF.
TEST(CoreWide, FlagsTheCoreDefinesForThirtyTwoBitOperands) {
    for (const StateCase& c : kDefinedHere) RunStateCase(c);
}

// The default sizes of 32-bit code, and 66 and 67 turning them back to 16 bits.
const StateCase kCode32[] = {
    {"MOV EAX,[ESP] without prefixes", {0x8B, 0x04, 0x24}, {{ESP, 0x100}, {SS, 0x1000}, Mem(32, 0x10100, MARK)},
     {{EAX, MARK}, {EIP, 0x1003}}, 1, CpuMachine::CODE, true},
    {"66 gives a word operand", {0x66, 0x8B, 0x07}, {{EDI, 0x20000}, {EAX, 0xAAAAAAAA}, Mem(32, 0x20000, 0x11112222)},
     {{EAX, 0xAAAA2222}, {EIP, 0x1003}}, 1, CpuMachine::CODE, true},
    {"66 66 is one 66", {0x66, 0x66, 0xB8, 0x34, 0x12}, {{EAX, 0xFFFFFFFF}}, {{EAX, 0xFFFF1234}, {EIP, 0x1005}}, 1,
     CpuMachine::CODE, true},
    {"67 gives 16-bit addressing", {0x67, 0x8B, 0x07}, {{EBX, 0x12340100}, Mem(32, 0x100, MARK)}, {{EAX, MARK}, {EIP, 0x1003}}, 1,
     CpuMachine::CODE, true},
    {"67 67 is one 67", {0x67, 0x67, 0x8B, 0x07}, {{EBX, 0x12340100}, Mem(32, 0x100, MARK)}, {{EAX, MARK}, {EIP, 0x1004}}, 1,
     CpuMachine::CODE, true},
    {"67 JCXZ tests CX", {0x67, 0xE3, 0x10}, {{ECX, 0x10000}}, {{EIP, 0x1013}}, 1, CpuMachine::CODE, true},
    {"LOOP counts ECX", {0xE2, 0x10}, {{ECX, 0x10000}}, {{ECX, 0xFFFF}, {EIP, 0x1012}}, 1, CpuMachine::CODE, true},
    {"CALL rel32 pushes a dword", {0xE8, 0x00, 0x00, 0x01, 0x00}, {}, {{EIP, 0x11005}, {ESP, 0xEFFC}, Mem(32, 0xEFFC, 0x1005)}, 1,
     CpuMachine::CODE, true},
    {"66 CALL rel16 pushes a word and clears the top of EIP", {0x66, 0xE8, 0x00, 0xF0}, {},
     {{EIP, 0x0004}, {ESP, 0xEFFE}, Mem(16, 0xEFFE, 0x1004)}, 1, CpuMachine::CODE, true},
    {"REP STOSD counts ECX", {0xF3, 0xAB}, {{ECX, 0x10001}, {EDI, 0x20000}, {EAX, MARK}},
     {{ECX, 0}, {EDI, 0x60004}, Mem(32, 0x60000, MARK)}, 0, CpuMachine::CODE, true},
};

// The same encodings mean the opposite size here, so the rows mirror those for 16-bit code. A 66
// CALL at 1000h is four bytes long: 1004h + F000h = 10004h, cut to 16 bits gives 0004h, and the
// return address takes two stack bytes. Doubled prefixes show that a prefix selects a size and
// does not toggle it.
TEST(CoreWide, ThirtyTwoBitCodeAndItsPrefixes) {
    for (const StateCase& c : kCode32) RunStateCase(c);
}

}  // namespace

namespace {

// ---- dword port I/O ----

constexpr uint32_t PORT = 0x1230, PORT8 = 0xE0;
// The port handlers are plain functions without a context argument, so they pass what they saw to
// the test through these globals. They have to be reset before each case.
std::vector<uint32_t> port_writes;   // width << 24 | low 24 bits of the value
// Also enters the value that ReadPort returns, so a stale count would make the expected values
// wrong and not just the statistics.
uint32_t port_reads = 0;
// Builds a value from port, width and the running number of the read. The first dword read from
// 1230h gives 89ABCDEFh + 1230h + 4 + 1 = 89ABE024h. Had the core split the access into narrower
// ones, width and count would differ and so would the result.
uint32_t ReadPort(uint32_t port, uint32_t width) {
    // Raised before the value is formed, so the first read counts as 1.
    ++port_reads;
    return 0x89ABCDEF + port + width + port_reads;   // differs per read, so order shows
}
// Packs one access into one number: width 4 with 12345678h is logged as 04345678h. The top byte of
// the value gives way to the width, and the port is not recorded.
void WritePort(uint32_t, uint32_t value, uint32_t width) { port_writes.push_back(width << 24 | (value & 0xFFFFFF)); }

// One port instruction with what it should read, write and store. An empty writes list is checked
// too: an input instruction must not cause an output.
struct PortCase {
    const char* what;
    std::vector<uint8_t> code;
    // ecx is the repeat count, and 0 marks the rows without REP, for which the count and pointer
    // checks are skipped.
    uint32_t ecx, eax_out;             // eax_out for the reads
    std::vector<uint32_t> writes;      // width << 24 | low 24 bits
    std::vector<uint32_t> stored;      // dwords at ES:EDI = 20000h after INSD
};

// Attaches the two handlers to both ports, runs each instruction to HLT and compares EAX, the
// logged writes, the stored dwords and, for the REP forms, the final count and pointer. Registers
// are the same for all rows apart from ECX, so an expected value depends on the row alone.
TEST(CoreWide, DwordPortInputAndOutput) {
    const PortCase cases[] = {
        {"IN EAX,DX reads one dword", {0x66, 0xED}, 0, 0x89ABCDEF + PORT + 4 + 1, {}, {}},
        {"IN EAX,imm8", {0x66, 0xE5, PORT8}, 0, 0x89ABCDEF + PORT8 + 4 + 1, {}, {}},
        {"OUT DX,EAX writes one dword", {0x66, 0xEF}, 0, 0x00345678, {0x04345678}, {}},
        {"OUT imm8,EAX", {0x66, 0xE7, PORT8}, 0, 0x00345678, {0x04345678}, {}},
        {"67 REP INSD stores ECX dwords at EDI", {0x67, 0x66, 0xF3, 0x6D}, 2, 0x00345678, {},
         {0x89ABCDEF + PORT + 4 + 1, 0x89ABCDEF + PORT + 4 + 2}},
        {"67 REP OUTSD sends ECX dwords from ESI", {0x67, 0x66, 0xF3, 0x6F}, 2, 0x00345678, {0x04111111, 0x04222222}, {}},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.what);
        CpuMachine m;
        // Registered for all widths, so that an access of the wrong size also reaches the handler
        // and shows up in the logged width or the value read, and does not go unnoticed.
        IO_SetReadProcs(PORT, ReadPort, IO_WIDTH_ALL);
        IO_SetWriteProcs(PORT, WritePort, IO_WIDTH_ALL);
        IO_SetReadProcs(PORT8, ReadPort, IO_WIDTH_ALL);
        IO_SetWriteProcs(PORT8, WritePort, IO_WIDTH_ALL);
        // Log and counter start afresh: the expected values assume that the first read of a case
        // has number 1.
        port_writes.clear();
        port_reads = 0;
        std::vector<uint8_t> code = c.code;
        code.push_back(0xF4);
        m.Code(code);
        guest_regs.edx = 0xFFFF0000 | PORT;   // the port is DX alone
        guest_regs.eax = 0x12345678;
        guest_regs.ecx = c.ecx;
        guest_regs.esi = 0x10000;
        guest_regs.edi = 0x20000;
        // Source data for OUTSD. The two dwords differ in their low 24 bits, which the log keeps,
        // so a wrong order or a repeated element is visible.
        MEMORY_WriteDword(0x10000, 0xAA111111);
        MEMORY_WriteDword(0x10004, 0xBB222222);
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        // Recognises IN by opcode: ED is the last byte of the DX form, while in the immediate form
        // E5 is followed by the port number and sits at index 1. The string forms have the 66
        // prefix at that index and end in 6D or 6F, so they count as not writing EAX.
        const bool is_in = c.code.back() == 0xED || c.code[1] == 0xE5;
        // OUT, INSD and OUTSD must leave the accumulator at its start value.
        EXPECT_EQ(guest_regs.eax, is_in ? c.eax_out : 0x12345678u);
        EXPECT_EQ(port_writes, c.writes);
        for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(MEMORY_ReadDword(0x20000 + 4 * i), c.stored[i]) << i;
        if (c.ecx) {
            EXPECT_EQ(guest_regs.ecx, 0u);
            // INSD advances EDI and OUTSD advances ESI; a filled stored list tells which of them
            // ran. Two dwords move the pointer by 8, for example from 20000h to 20008h.
            EXPECT_EQ(c.stored.empty() ? guest_regs.esi : guest_regs.edi, (c.stored.empty() ? 0x10000u : 0x20000u) + 4 * c.ecx);
        }
        // Undoes the registrations made at the top of the loop, so the two ports do not keep these
        // handlers into the next case or another test.
        IO_ClearReadProcs(PORT, IO_WIDTH_ALL);
        IO_ClearWriteProcs(PORT, IO_WIDTH_ALL);
        IO_ClearReadProcs(PORT8, IO_WIDTH_ALL);
        IO_ClearWriteProcs(PORT8, IO_WIDTH_ALL);
    }
}

// ---- a 32-bit count cut at the slice end ----

// The count above 64 KB survives the cut: ECX holds what is left, EIP the start of the
// instruction with both prefixes, and the next slices finish it.
TEST(CoreWide, RepeatedDwordMoveWithEcxResumesAfterTheSlice) {
    CpuMachine m;
    // COUNT needs more than 16 bits: a core that counted in CX would see 10h, finish well within
    // the slice and fail the first ECX check. SLICE is far below COUNT, so the cut falls inside
    // the repetition.
    constexpr uint32_t COUNT = 0x10010, SLICE = 1000;
    // The closing HLT is reached only when the whole move is complete.
    m.Code({0x67, 0x66, 0xF3, 0xA5, 0xF4});   // rep movsd with ESI, EDI, ECX
    guest_regs.ecx = COUNT;
    // The move covers 40040h bytes, so the source ends at 140040h, below the destination at
    // 200000h, and the copy cannot overwrite what it has still to read.
    guest_regs.esi = 0x100000;
    guest_regs.edi = 0x200000;
    // The odd multiplier makes the products distinct modulo 2^32, so a dword that was skipped,
    // doubled or put in the wrong place differs from the expected one.
    for (uint32_t i = 0; i < COUNT; ++i) MEMORY_WriteDword(0x100000 + 4 * i, i * 2654435761u);
    EXPECT_EQ(CpuMachine::Run(SLICE), 0);
    // One repetition uses one unit of the slice. After 1000 of them ECX holds 65552 - 1000 = 64552
    // and ESI has moved by 4000 bytes to 100FA0h.
    EXPECT_EQ(guest_regs.ecx, COUNT - SLICE);
    EXPECT_EQ(guest_regs.esi, 0x100000 + 4 * SLICE);
    // IP has to point at the first prefix, not at the opcode. Resuming behind 67 or 66 would
    // continue the move with another address or operand size, and resuming behind F3 would move a
    // single element.
    EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE);
    // Continues from the state the cut left, with no register set again, so the instruction has to
    // pick up its progress from ECX, ESI and EDI alone.
    ASSERT_TRUE(CpuMachine::RunToHalt());
    EXPECT_EQ(guest_regs.ecx, 0u);
    // 200000h + 4 * 10010h = 240040h, just past the last dword; a repetition lost or done twice at
    // a slice border would shift it.
    EXPECT_EQ(guest_regs.edi, 0x200000 + 4 * COUNT);
    // Asserts instead of expecting, so one misplaced dword does not produce tens of thousands of
    // messages.
    for (uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(MEMORY_ReadDword(0x200000 + 4 * i), i * 2654435761u) << i;
}

}  // namespace
