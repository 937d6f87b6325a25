// The recompiler's emitters against a disassembler: each form is written into a plain buffer
// standing in for the code area, disassembled, and compared with the instruction it must be.
// Guest-variable operands must name the variable: the state base plus the displacement is
// compared with the variable's host address.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/emit.h"
#include "processor/recompiler/routines.h"

namespace {

// Code under test is written here, then disassembled or compared byte by byte; none of it is run,
// so the buffer needs no execute permission. Offset 0x3000 also serves as the address of a pretend
// exception tail, far above anything a case emits.
alignas(64) uint8_t test_area[0x4000];

// One row of the emitter table. var is null when the instruction has no guest-variable operand; an
// operand that resolves to another address keeps that address in the text, so the comparison fails
// and shows where it pointed.
struct EmitCase {
    const char* what;
    std::function<void()> emit;
    std::vector<std::string> expected;   // one line per instruction; "@var" is the variable's address
    const void* var;
};

// offset is the address objdump prints, which already includes the vma given to Disassemble. It is
// a distance from the start of the bytes only when that vma is 0.
struct Insn {
    uint64_t offset;
    std::string text;
};

// Lower-case digits without leading zeros, as objdump prints numbers, so that expected lines can
// be compared as plain strings.
std::string Hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof(b), "0x%" PRIx64, v);
    return b;
}

// The disassembly of bytes placed at vma, one instruction a line, comments kept.
std::vector<Insn> Disassemble(const uint8_t* bytes, size_t n, uint64_t vma) {
    // objdump reads files, so the bytes pass through a temporary one, and mkstemp replaces the X's
    // with a unique suffix. The checks are EXPECT because gtest's ASSERT can only be used in a
    // function returning void.
    char path[] = "/tmp/velmor_emit_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes, n), static_cast<ssize_t>(n));
    close(fd);
    // A raw binary has no sections or architecture of its own, hence -D with an explicit format
    // and machine. Adjusting the vma makes relative branch targets print as absolute addresses,
    // which the tests compare with host pointers.
    const std::string cmd = std::string("objdump -D -b binary -m i386:x86-64 -M intel --adjust-vma=") + Hex(vma) +
                            " " + path + " 2>&1";
    std::vector<Insn> out;
    // If the pipe cannot be opened or objdump prints no instructions, the result is empty and the
    // caller's comparison fails.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), p)) {
            // "  addr:\tbytes\tinstruction"
            char* colon = std::strchr(line, ':');
            char* tab1 = std::strchr(line, '\t');
            // Instruction lines have the address, a colon and then a tab. Headings and error
            // messages that do not have the colon before a tab are dropped here.
            if (!colon || !tab1 || colon > tab1) continue;
            char* tab2 = std::strchr(tab1 + 1, '\t');
            if (!tab2) continue;   // continuation line of a long byte sequence
            std::string text(tab2 + 1);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            // Collapse runs of spaces so that the table reads naturally.
            std::string flat;
            for (char c : text) {
                if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
                flat += c;
            }
            // strtoull skips the leading spaces and stops at the colon, so "  7f10:" gives 0x7f10.
            out.push_back({std::strtoull(line, nullptr, 16), flat});
        }
        pclose(p);
    }
    std::remove(path);
    return out;
}

// Replaces "[rbp+0x..]" (or "-0x..") by "[@var]" when the state base plus the displacement is the
// variable's address.
std::string NameVariable(const std::string& text, const void* var) {
    // Only a plain signed hex displacement from rbp is taken for a guest variable.
    // "[rbp+riz*1+0x1000]" has "ri" where "0x" is needed and passes unchanged, which the
    // base+disp32 row of the table relies on.
    const size_t at = text.find("[rbp");
    if (at == std::string::npos || (text[at + 4] != '+' && text[at + 4] != '-') || text.compare(at + 5, 2, "0x") != 0)
        return text;
    const size_t close = text.find(']', at);
    // The number is read without its sign, which is applied on the next line in wrapping 64-bit
    // arithmetic: "[rbp-0x10]" gives disp 16 and a target of the state base minus 16.
    const int64_t disp = std::strtoll(text.c_str() + at + 5, nullptr, 16);
    const uint64_t target = dynrec_state_base + static_cast<uint64_t>(text[at + 4] == '-' ? -disp : disp);
    // An operand that misses the variable is named by the address it does reach, so a failure
    // prints "@0x..." beside the expected "@var". The brackets stay, since the first substr ends
    // after "[" and the last starts at "]".
    const std::string name = target == reinterpret_cast<uint64_t>(var) ? "@var" : "@" + Hex(target);
    return text.substr(0, at + 1) + name + text.substr(close);
}

// Points the global code cache at test_area for the length of one test, so that emitters can be
// called directly and their output read back. The whole cache state is copied in SetUp and put
// back in TearDown, so other tests in the process keep their cache.
class EmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = dynrec_cache;
        dynrec_cache.area = test_area;
        // With the writable view equal to the area and an offset of 0, a byte emitted at
        // emit_position can be read back at that same address.
        dynrec_cache.writable = test_area;
        dynrec_cache.write_offset = 0;
        dynrec_cache.emit_position = test_area;
        // The fill is done once per test, not per case, so after a shorter case the tail of a
        // longer one is still in the buffer. Readers must therefore stop at the emitted length or
        // at the site's known length.
        std::memset(test_area, 0xCC, sizeof(test_area));
    }
    void TearDown() override { dynrec_cache = saved_; }

    // The instructions the case emits, with guest variables named.
    std::vector<std::string> Run(const EmitCase& c) {
        // Each case starts again at the beginning of the buffer. emit_position is left at the end
        // of the emitted code, and the caller uses it as the address that follows the last
        // instruction.
        dynrec_cache.emit_position = test_area;
        c.emit();
        const size_t n = static_cast<size_t>(dynrec_cache.emit_position - test_area);
        std::vector<std::string> texts;
        for (const Insn& i : Disassemble(test_area, n, reinterpret_cast<uint64_t>(test_area)))
            texts.push_back(NameVariable(i.text, c.var));
        return texts;
    }

    CacheState saved_{};
};

// Operands for the table; only their addresses matter. The disassembly reads the same for a
// one-byte and a four-byte displacement, so the expected lines do not depend on how near the state
// base these are placed.
uint32_t var32;
uint16_t var16;
uint8_t var8;
uint64_t var64;
// Supplies a function address for calls and call-site rewrites; the emitted calls to it are not
// executed.
uint32_t test_fn(uint32_t a, uint32_t b) { return a + b; }

std::string Abs(const void* p) { return Hex(reinterpret_cast<uint64_t>(p)); }

TEST_F(EmitTest, EachEmitterWritesTheInstructionItNames) {
    const std::string fn = Abs(reinterpret_cast<const void*>(&test_fn));
    // Immediates lie on both sides of the signed-byte limit: 7 fits, while 0x80 encoded as one
    // byte would come back as 0xffffff80. A 16-bit add to a dword variable goes through r11 so
    // that the upper half survives: 0x12340005 plus 0xFFFE must give 0x12340003. The zx16 form
    // instead clears the upper half, giving 0x00000003 for the same input.
    const std::vector<EmitCase> cases = {
        {"load guest variable", [] { gen_mov_reg_var(HR_EDI, &var32, true); }, {"mov edi,DWORD PTR [@var]"}, &var32},
        {"load a register near the base", [] { gen_mov_reg_var(HR_EDI, &guest_regs.esi, true); },
         {"mov edi,DWORD PTR [@var]"}, &guest_regs.esi},
        {"store an immediate near the base", [] { gen_mov_var_imm(&guest_regs.eip, 0x12345678); },
         {"mov DWORD PTR [@var],0x12345678"}, &guest_regs.eip},
        {"add a word immediate near the base",
         [] { gen_add_var_imm(&guest_regs.eip, 0xFFFE, false); },
         {"mov r11d,DWORD PTR [@var]", "add r11w,0xfffe", "mov DWORD PTR [@var],r11d"},
         &guest_regs.eip},
        {"qword store near the base", [] { gen_mov_var_rax(&lazy_flags.kind); }, {"mov QWORD PTR [@var],rax"},
         &lazy_flags.kind},
        {"load word", [] { gen_mov_reg_var(HR_ESI, &var16, false); }, {"movzx esi,WORD PTR [@var]"}, &var16},
        {"load byte zero-extended", [] { gen_movzx_reg_var8(HR_EDI, &var8); }, {"movzx edi,BYTE PTR [@var]"}, &var8},
        {"store guest variable", [] { gen_mov_var_reg(&var32, HR_EAX, true); }, {"mov DWORD PTR [@var],eax"}, &var32},
        {"store word", [] { gen_mov_var_reg(&var16, HR_EBX, false); }, {"mov WORD PTR [@var],bx"}, &var16},
        {"load byte", [] { gen_mov_reg8_var(HR_ECX, &var8); }, {"mov cl,BYTE PTR [@var]"}, &var8},
        {"store byte", [] { gen_mov_var_reg8(&var8, HR_EAX); }, {"mov BYTE PTR [@var],al"}, &var8},
        {"add variable to register", [] { gen_add_reg_var(HR_EBX, &var32); }, {"add ebx,DWORD PTR [@var]"}, &var32},
        {"and register with variable", [] { gen_and_reg_var(HR_EDX, &var32); }, {"and edx,DWORD PTR [@var]"}, &var32},
        {"store rax", [] { gen_mov_var_rax(&var64); }, {"mov QWORD PTR [@var],rax"}, &var64},
        {"address of a variable", [] { gen_lea_reg_var(HR_ESI, &var32); }, {"lea rsi,[@var]"}, &var32},
        {"add byte immediate to a dword", [] { gen_add_var_imm(&var32, 5, true); }, {"add DWORD PTR [@var],0x5"}, &var32},
        {"add negative byte immediate", [] { gen_add_var_imm(&var32, 0xFFFFFFFEu, true); },
         {"add DWORD PTR [@var],0xfffffffe"}, &var32},
        {"add dword immediate", [] { gen_add_var_imm(&var32, 0x12345, true); }, {"add DWORD PTR [@var],0x12345"}, &var32},
        {"add word immediate",
         [] { gen_add_var_imm(&var32, 0x1234, false); },
         {"mov r11d,DWORD PTR [@var]", "add r11w,0x1234", "mov DWORD PTR [@var],r11d"},
         &var32},
        {"add small word immediate",
         [] { gen_add_var_imm(&var32, 3, false); },
         {"mov r11d,DWORD PTR [@var]", "add r11w,0x3", "mov DWORD PTR [@var],r11d"},
         &var32},
        {"add word immediate, upper half cleared",
         [] { gen_add_var_imm_zx16(&var32, 0xFFF0); },
         {"mov r11d,DWORD PTR [@var]", "add r11d,0xfff0", "movzx r11d,r11w", "mov DWORD PTR [@var],r11d"},
         &var32},
        {"store immediate", [] { gen_mov_var_imm(&var32, 0x1234); }, {"mov DWORD PTR [@var],0x1234"}, &var32},
        {"subtract a few instructions", [] { gen_sub_cycles(7); }, {"sub DWORD PTR [@var],0x7"}, &cycles_left_slice},
        {"subtract many instructions", [] { gen_sub_cycles(0x80); }, {"sub DWORD PTR [@var],0x80"}, &cycles_left_slice},
        {"mov r32, imm32", [] { gen_mov_reg_imm(HR_EDI, 0x12345678); }, {"mov edi,0x12345678"}, nullptr},
        {"mov r16, imm16", [] { gen_mov_reg16_imm(HR_ESI, 0xBEEF); }, {"mov si,0xbeef"}, nullptr},
        {"mov r8, imm8", [] { gen_mov_reg8_imm(HR_ECX, 0x7F); }, {"mov cl,0x7f"}, nullptr},
        {"mov r64, imm64", [] { gen_mov_reg64_imm(HR_EDX, 0x1122334455667788ull); },
         {"movabs rdx,0x1122334455667788"}, nullptr},
        {"mov r32, r32", [] { gen_mov_reg_reg(HR_EDI, HR_EBX); }, {"mov edi,ebx"}, nullptr},
        {"or r32, r32", [] { gen_or_reg_reg(HR_EDX, HR_ECX); }, {"or edx,ecx"}, nullptr},
        {"add r32, imm32", [] { gen_add_reg_imm(HR_EBX, 4); }, {"add ebx,0x4"}, nullptr},
        {"add r16, sign-extended imm8", [] { gen_add_reg16_imm(HR_EBX, 0xFFFE); }, {"add bx,0xfffe"}, nullptr},
        {"add r16, imm16", [] { gen_add_reg16_imm(HR_EDI, 0x0080); }, {"add di,0x80"}, nullptr},
        {"and r32, imm8", [] { gen_and_reg_imm(HR_ESI, 0x1F); }, {"and esi,0x1f"}, nullptr},
        {"and r32, imm32", [] { gen_and_reg_imm(HR_ESI, 0xFFFFFF); }, {"and esi,0xffffff"}, nullptr},
        {"zero-extend a byte", [] { gen_extend(HR_ECX, false, false); }, {"movzx ecx,cl"}, nullptr},
        {"sign-extend a byte", [] { gen_extend(HR_EAX, false, true); }, {"movsx eax,al"}, nullptr},
        {"zero-extend a word", [] { gen_extend(HR_EDI, true, false); }, {"movzx edi,di"}, nullptr},
        {"sign-extend a word", [] { gen_extend(HR_ESI, true, true); }, {"movsx esi,si"}, nullptr},
        {"load through a pointer", [] { gen_load_reg_ptr(HR_ESI, HR_EDX, true); }, {"mov esi,DWORD PTR [rdx]"}, nullptr},
        {"load a word through a pointer", [] { gen_load_reg_ptr(HR_EDI, HR_EDX, false); },
         {"movzx edi,WORD PTR [rdx]"}, nullptr},
        {"add through a pointer", [] { gen_add_reg_ptr(HR_EBX, HR_EDX); }, {"add ebx,DWORD PTR [rdx]"}, nullptr},
        {"lea base+index*scale+disp8", [] { gen_lea(HR_EBX, HR_EBX, HR_EDX, 4, -8); },
         {"lea ebx,[rbx+rdx*4-0x8]"}, nullptr},
        {"lea base+disp32", [] { gen_lea(HR_EBX, HR_EBP, HR_ESP, 1, 0x1000); }, {"lea ebx,[rbp+riz*1+0x1000]"}, nullptr},
        {"lea index*scale+disp32, no base", [] { gen_lea(HR_EBX, HR_ESP, HR_EDX, 8, 0x20); },
         {"lea ebx,[rdx*8+0x20]"}, nullptr},
        {"test and branch short", [] { gen_test_jnz_short(HR_EAX, true); }, {"or eax,eax", "jne @after"}, nullptr},
        {"test word and branch short", [] { gen_test_jnz_short(HR_EAX, false); }, {"or ax,ax", "jne @after"}, nullptr},
        {"test and branch near", [] { gen_test_jnz_near(HR_EAX, true); }, {"or eax,eax", "jne @after"}, nullptr},
        {"test byte and branch near", [] { gen_test_jnz_near(HR_EAX, false); }, {"or al,al", "jne @after"}, nullptr},
        {"return with a code", [] { gen_return(BR_INTERPRET); }, {"mov eax,0x4", "ret"}, nullptr},
        {"plain call", [] { gen_call_plain(reinterpret_cast<const void*>(&test_fn)); },
         {"movabs rax," + fn, "call rax"}, nullptr},
        {"call through a variable", [] { gen_call_slot(&var64); }, {"call QWORD PTR [@var]"}, &var64},
        {"aligned call", [] { gen_call_aligned(reinterpret_cast<const void*>(&test_fn)); },
         {"mov rax,rsp", "sub rsp,0x8", "and rsp,0xfffffffffffffff0", "add rsp,0x8", "push rax",
          "movabs rax," + fn, "call rax", "pop rsp"},
         nullptr},
    };
    for (const EmitCase& c : cases) {
        std::vector<std::string> got = Run(c);
        // Branches with a zero displacement land right after themselves.
        const std::string after = Abs(dynrec_cache.emit_position);
        // The landing address changes with where the buffer is loaded, so a branch to the end of
        // the emitted code is renamed to a fixed "@after". A branch that goes elsewhere keeps its
        // address and fails the comparison.
        for (std::string& g : got) {
            const size_t at = g.find(after);
            if (g.rfind("jne ", 0) == 0 && at != std::string::npos) g = "jne @after";
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// Through the target's code field to its entry; right after the cycle subtraction, from a record
// below 2 GiB, through the link's copy of the address past the target's compare.
TEST_F(EmitTest, LinkExitJumpsThroughTheTargetsCodeField) {
    // MAP_32BIT places the record in the low 2 GiB, where an absolute 32-bit operand can name it.
    // The stack record used beside it lies above that limit.
    void* low_map = mmap(nullptr, sizeof(CacheBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low_map, MAP_FAILED);
    auto* low = static_cast<CacheBlock*>(low_map);
    CacheBlock high{};
    struct Case {
        CacheBlock* block;
        bool after_cycles;
        std::vector<std::string> expected;
    };
    // A 64-bit absolute load is possible only into rax, so the long form first fetches link[1].to
    // and then jumps through the field at offset 16 of that record, its code address.
    const std::vector<std::string> through_to = {"movabs rax,ds:" + Abs(&high.link[1].to), "jmp QWORD PTR [rax+0x10]"};
    // Only the low record after the cycle subtraction may use the single jump through
    // link[1].code, because that address skips the target's own cycle compare. Without the
    // subtraction just before, the flags that compare would set are missing, so even a low record
    // goes through the target's code field.
    const Case cases[] = {
        {&high, false, through_to},
        {&high, true, through_to},
        {low, false, {"movabs rax,ds:" + Abs(&low->link[1].to), "jmp QWORD PTR [rax+0x10]"}},
        {low, true, {"jmp QWORD PTR ds:" + Abs(&low->link[1].code)}},
    };
    for (const Case& c : cases) {
        dynrec_cache.emit_position = test_area;
        gen_link_exit(c.block, 1, c.after_cycles);
        const size_t n = static_cast<size_t>(dynrec_cache.emit_position - test_area);
        std::vector<std::string> got;
        // The vma can be 0 because these operands are absolute addresses and do not depend on
        // where the code lies.
        for (const Insn& i : Disassemble(test_area, n, 0)) got.push_back(i.text);
        EXPECT_EQ(got, c.expected) << (c.block == low ? "low" : "high") << ", after cycles " << c.after_cycles;
    }
    munmap(low_map, sizeof(CacheBlock));
}

// The exit to a target known only at run time (eax holding the EIP just popped): the linear
// address against the block's prediction, the page's lookup entry against the target's page,
// the jump through the predicted link; a mismatch with no prediction made goes to the end (the
// routine that makes one), any other to the inline lookup after it. A record below 2 GiB is
// named by its address, one above through rdx.
TEST_F(EmitTest, ALookupExitTriesItsPredictionFirst) {
    CodePageHandlerDynRec page;
    CacheBlock high{};
    void* low_map = mmap(nullptr, sizeof(CacheBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low_map, MAP_FAILED);
    auto* low = static_cast<CacheBlock*>(low_map);
    // Checks that the two records really fall on opposite sides of the limit; otherwise the loop
    // would test one encoding twice and leave the other untested.
    ASSERT_TRUE(DYNREC_RecordIsLow(low));
    ASSERT_FALSE(DYNREC_RecordIsLow(&high));
    for (CacheBlock* block : {&high, low}) {
        const bool is_low = block == low;
        SCOPED_TRACE(is_low ? "record below 2 GiB" : "record above");
        dynrec_cache.emit_position = test_area;
        // The page and the block reach the emitter through the global decode state. It is restored
        // before the assertions, since a failing ASSERT returns at once and would leave pointers
        // to this test's locals behind.
        const DecodeState saved = dynrec_decode;
        dynrec_decode.page = &page;
        dynrec_decode.active_block = block;
        DYNREC_EmitBlockLookup(true);
        dynrec_decode = saved;
        const uint8_t* end = dynrec_cache.emit_position;
        const std::vector<Insn> insns =
            Disassemble(test_area, static_cast<size_t>(end - test_area), reinterpret_cast<uint64_t>(test_area));
        // Only the prediction part and the first instruction of the inline lookup are compared.
        // The high form has one more instruction, the load of rdx. Counting from 0 in the low
        // form, instruction 9 is the check for an empty prediction and instruction 11, "mov
        // ecx,eax", begins the lookup.
        const size_t n = is_low ? 12 : 13, empty_check = n - 3;
        ASSERT_GE(insns.size(), n);
        std::vector<std::string> got;
        for (size_t i = 0; i < n; ++i) got.push_back(NameVariable(insns[i].text, &guest_segs.base[SEG_CS]));
        // Writes a record field as objdump shows it: an absolute address for a low record, an
        // offset from rdx for a high one.
        const auto field = [block, is_low](size_t offset) {
            return is_low ? "ds:" + Abs(reinterpret_cast<const uint8_t*>(block) + offset) : "[rdx+" + Hex(offset) + "]";
        };
        const std::string predicted = field(offsetof(CacheBlock, predicted));
        // The 32-bit add clears the upper half of rax. The following 64-bit compare therefore
        // cannot match an empty prediction, which is all ones, and no separate test is needed on
        // the fast path.
        std::vector<std::string> expected = {"add eax,DWORD PTR [@var]"};
        if (!is_low) expected.push_back("movabs rdx," + Abs(block));
        // The two mismatches go to different places. The first jne leads to the empty check while
        // rdx still names the block. By the second, rdx holds the predicted target, so the check
        // would read the wrong record; it is also pointless there, because the address has just
        // matched and a prediction exists. That branch goes straight to the lookup.
        for (const std::string& line : {
                 "cmp rax,QWORD PTR " + predicted,
                 "jne " + Hex(insns[empty_check].offset),
                 "mov rcx,QWORD PTR " + field(offsetof(CacheBlock, predicted_entry)),
                 std::string("mov rcx,QWORD PTR [rcx]"),
                 "mov rdx,QWORD PTR " + field(offsetof(CacheBlock, link[DYNREC_PREDICTED_LINK].to)),
                 std::string("cmp rcx,QWORD PTR [rdx+0x8]"),
                 "jne " + Hex(insns[n - 1].offset),
                 std::string("jmp QWORD PTR [rdx+0x10]"),
                 "cmp QWORD PTR " + predicted + ",0xffffffffffffffff",
                 "je " + Abs(end),
                 std::string("mov ecx,eax"),
             })
            expected.push_back(line);
        EXPECT_EQ(got, expected);
    }
    munmap(low_map, sizeof(CacheBlock));
}

TEST_F(EmitTest, PatchedBranchesReachTheEmitPosition) {
    // Both emitters return the address of the displacement field, not of the instruction, and the
    // patch functions expect that address.
    uint8_t* near_field = gen_test_jnz_near(HR_EAX, true);
    uint8_t* short_field = gen_test_jnz_short(HR_EAX, true);
    gen_mov_reg_imm(HR_EAX, 1);
    // Patching aims a branch at the current emit position, so both patches must come before
    // gen_ret moves it on.
    uint8_t* target = dynrec_cache.emit_position;
    gen_patch_rel32(near_field);
    gen_patch_rel8(short_field);
    gen_ret();
    // A displacement counts from the end of its own field. With a 2-byte OR before each branch and
    // a 5-byte MOV after them, the near field is at 4, the short one at 11 and the target at 17,
    // so they hold 17 - 8 = 9 and 17 - 12 = 5.
    int32_t rel32;
    std::memcpy(&rel32, near_field, 4);
    EXPECT_EQ(near_field + 4 + rel32, target);
    EXPECT_EQ(short_field + 1 + static_cast<int8_t>(*short_field), target);
}

// The stubs written at a block's close: the exits of one instruction (same EIP delta and count)
// share one exception stub, another instruction's exit gets its own, and each exception stub
// loads its count and delta and jumps to the shared tail; the cycles and string exits return.
TEST_F(EmitTest, PendingExitsShareAStubPerInstructionAndEndInTheTail) {
    // The tail is a global pointer, so it is replaced by an address within the buffer and restored
    // before the first assertion. Only the jump's destination is checked; nothing has to be
    // written there.
    uint8_t* const saved_tail = dynrec_exception_tail;
    dynrec_exception_tail = test_area + 0x3000;
    // Starts from an empty list, so that the stubs come only from the exits added below.
    dynrec_pending.count = 0;
    uint8_t* first = gen_test_jnz_near(HR_EAX, false);
    uint8_t* second = gen_test_jnz_near(HR_EAX, false);
    uint8_t* cycles = gen_jmp_near();
    uint8_t* other = gen_test_jnz_near(HR_EAX, false);
    uint8_t* string = gen_jmp_near();
    // The last two arguments are the EIP delta and the instruction count. An exception stub loads
    // them as edi and esi: (2, 1) becomes "mov esi,0x1" and "mov edi,0x2". The string exit adds
    // its delta of 3 to EIP in the stub, and its count does not appear there.
    DYNREC_AddPendingExit(PENDING_EXCEPTION, first, 2, 1);
    DYNREC_AddPendingExit(PENDING_EXCEPTION, second, 2, 1);
    DYNREC_AddPendingExit(PENDING_CYCLES, cycles, 0, 0);
    DYNREC_AddPendingExit(PENDING_EXCEPTION, other, 5, 2);
    DYNREC_AddPendingExit(PENDING_STRING, string, 3, 2);
    uint8_t* const stubs = dynrec_cache.emit_position;
    DYNREC_EmitPendingExits();
    const size_t n = static_cast<size_t>(dynrec_cache.emit_position - stubs);
    dynrec_exception_tail = saved_tail;
    EXPECT_EQ(dynrec_pending.count, 0u);

    // Follows a rel32 field to its destination, counting from the byte after the field.
    auto target = [](const uint8_t* field) {
        int32_t rel;
        std::memcpy(&rel, field, 4);
        return field + 4 + rel;
    };
    EXPECT_EQ(target(first), stubs);
    EXPECT_EQ(target(second), stubs);
    std::vector<std::string> got;
    std::vector<uint64_t> at;
    for (const Insn& i : Disassemble(stubs, n, reinterpret_cast<uint64_t>(stubs))) {
        got.push_back(NameVariable(i.text, &guest_regs.eip));
        at.push_back(i.offset);
    }
    const std::string tail = Hex(reinterpret_cast<uint64_t>(test_area + 0x3000));
    // Stubs appear in the order their exits were added, with the second exit folded into the first
    // one's stub.
    const std::vector<std::string> expected = {
        "mov esi,0x1", "mov edi,0x2", "jmp " + tail,                   // first and second
        "mov eax,0x1", "ret",                                          // cycles
        "mov esi,0x2", "mov edi,0x5", "jmp " + tail,                   // other
        "mov r11d,DWORD PTR [@var]", "add r11w,0x3", "mov DWORD PTR [@var],r11d",
        "mov eax,0x1", "ret",                                          // string
    };
    // Must be an ASSERT: the lines below index at[] by position and are valid only when the
    // instruction list is as expected. Stubs begin at instructions 0, 3, 5 and 8.
    ASSERT_EQ(got, expected);
    EXPECT_EQ(target(cycles), reinterpret_cast<const uint8_t*>(at[3]));
    EXPECT_EQ(target(other), reinterpret_cast<const uint8_t*>(at[5]));
    EXPECT_EQ(target(string), reinterpret_cast<const uint8_t*>(at[8]));
}

// The dead-flag rewrite of a 12-byte call site, by the kind of the operation.
TEST_F(EmitTest, FlagCallSitesAreRewrittenByKind) {
    struct PatchCase {
        uint64_t kind;
        std::vector<std::string> expected;
    };
    const std::string twin = Abs(reinterpret_cast<const void*>(&test_fn));
    // Where a plain 32-bit operation on edi and esi gives the low bits of the result, the call
    // becomes that operation whatever the operand width. CMP and TEST produce no result, so only
    // the jump remains. The shifts, ADC and SHRD here keep their call but have its target replaced
    // by the address given to the pattern.
    const std::vector<PatchCase> cases = {
        {LF_ADD16, {"mov eax,edi", "add eax,esi", "jmp @end"}},
        {LF_OR8, {"mov eax,edi", "or eax,esi", "jmp @end"}},
        {LF_AND32, {"mov eax,edi", "and eax,esi", "jmp @end"}},
        {LF_SUB8, {"mov eax,edi", "sub eax,esi", "jmp @end"}},
        {LF_XOR16, {"mov eax,edi", "xor eax,esi", "jmp @end"}},
        {LF_INC32, {"mov eax,edi", "inc eax", "jmp @end"}},
        {LF_DEC8, {"mov eax,edi", "dec eax", "jmp @end"}},
        {LF_NEG16, {"mov eax,edi", "neg eax", "jmp @end"}},
        {LF_CMP32, {"jmp @end"}},
        {LF_TEST8, {"jmp @end"}},
        {LF_SHL16, {"movabs rax," + twin, "call rax"}},
        {LF_ADC32, {"movabs rax," + twin, "call rax"}},
        {LF_SHRD32, {"movabs rax," + twin, "call rax"}},
    };
    for (const PatchCase& c : cases) {
        dynrec_cache.emit_position = test_area;
        // The site is the first byte of a 10-byte movabs and a 2-byte call rax, 12 bytes in all.
        // It first calls var32's address, so a replaced target is easy to tell from the original.
        uint8_t* site = gen_call_plain(reinterpret_cast<const void*>(&var32));   // any address
        DYNREC_PatchFlagCall({site, DYNREC_FlagPattern(reinterpret_cast<const void*>(&test_fn), c.kind)});
        std::vector<std::string> got;
        // Disassembled at 0, a jump to the end of the site shows 12 as its target. Only single
        // nops are skipped, so leftover bytes of the old address would appear as extra
        // instructions and fail the case.
        for (const Insn& i : Disassemble(test_area, 12, 0)) {
            if (i.text == "nop") continue;
            std::string t = i.text;
            if (t.rfind("jmp ", 0) == 0) t = std::strtoull(t.c_str() + 4, nullptr, 16) == 12 ? "jmp @end" : t;
            got.push_back(t);
        }
        EXPECT_EQ(got, c.expected) << "kind " << c.kind;
    }
}

// A site longer than the call (the routine's work inline) is jumped over to its end, by rel8 or
// rel32 as the distance needs; the operation's own form comes first where it has one.
TEST_F(EmitTest, LongFlagSitesAreJumpedOverToTheirEnd) {
    struct LongCase {
        uint64_t kind;
        uint8_t length;
        std::vector<uint8_t> head;   // bytes before the jump
    };
    // Lengths fall on both sides of what rel8 can span. XOR16 at 134 is the closest: 134 less a
    // 4-byte head and a 2-byte jump leaves 128, one more than 127, so it needs rel32. ADD16 at 42
    // leaves 36 and fits.
    const std::vector<LongCase> cases = {
        {LF_ADD16, 42, {0x89, 0xF8, 0x01, 0xF0}}, {LF_SUB8, 140, {0x89, 0xF8, 0x29, 0xF0}},
        {LF_DEC32, 60, {0x89, 0xF8, 0xFF, 0xC8}}, {LF_CMP32, 33, {}},
        {LF_TEST8, 131, {}},                      {LF_XOR16, 134, {0x89, 0xF8, 0x31, 0xF0}},
        // The inline SHL and SHR by a count in cl: mov eax, edi; shl / shr eax, cl.
        {LF_SHL16, 46, {0x89, 0xF8, 0xD3, 0xE0}}, {LF_SHR8, 40, {0x89, 0xF8, 0xD3, 0xE8}},
        {LF_SHL32, 135, {0x89, 0xF8, 0xD3, 0xE0}},
    };
    for (const LongCase& c : cases) {
        dynrec_cache.emit_position = test_area;
        // Filler in place of an inlined routine; the rewrite needs a site of the right length, and
        // the head and jump are checked over it.
        for (unsigned i = 0; i < c.length; ++i) gen_byte(0xCC);
        // Relies on the flag kinds from LF_SHL8 to LF_SHR32 being contiguous, with the SHL kinds
        // before the SHR kinds. With opcode 0xD3, ModRM 0xE0 is shl eax, cl and 0xE8 is shr eax,
        // cl.
        const bool shift = c.kind >= LF_SHL8 && c.kind <= LF_SHR32;
        const uint8_t modrm = c.kind >= LF_SHR8 ? 0xE8 : 0xE0;
        DYNREC_PatchFlagCall({test_area, shift ? DYNREC_InlinePattern(0xD3, modrm, c.length)
                                               : DYNREC_FlagPattern(reinterpret_cast<const void*>(&test_fn), c.kind, c.length)});
        // Stops the test when the head is wrong, because the jump is looked for directly after it.
        ASSERT_TRUE(std::equal(c.head.begin(), c.head.end(), test_area)) << "kind " << c.kind;
        const uint8_t* jump = test_area + c.head.size();
        const uint8_t* target = nullptr;
        // Either jump form is accepted, and only the landing point decides. A distance of 128
        // squeezed into rel8 would read as -128 and land before the end of the site.
        if (jump[0] == 0xEB) {
            target = jump + 2 + static_cast<int8_t>(jump[1]);
        } else {
            ASSERT_EQ(jump[0], 0xE9) << "kind " << c.kind;
            int32_t rel;
            std::memcpy(&rel, jump + 1, 4);
            target = jump + 5 + rel;
        }
        EXPECT_EQ(target, test_area + c.length) << "kind " << c.kind << " length " << unsigned{c.length};
    }
}

// How the list reacts to each operation class: which earlier sites get patched.
TEST_F(EmitTest, PatchListFollowsTheFlagEffects) {
    struct Step {
        FlagEffect effect;
        uint64_t kind;
    };
    struct ListCase {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> patched;   // per step, whether its site was rewritten in the end
    };
    // A site is rewritten once a later operation overwrites all its flags with no reader between.
    // INC is appended because it leaves carry alone, so the ADD before it stays pending and SUB
    // rewrites both. ADC reads carry, which saves the ADD before it, but its own flags can still
    // be found dead by a later SUB.
    const std::vector<ListCase> cases = {
        {"ADD then SUB", {{FLAGS_OVERWRITE, LF_ADD16}, {FLAGS_OVERWRITE, LF_SUB16}}, {true, false}},
        {"ADD then ADC", {{FLAGS_OVERWRITE, LF_ADD16}, {FLAGS_READ_CARRY, LF_ADC16}}, {false, false}},
        {"ADD, INC, SUB", {{FLAGS_OVERWRITE, LF_ADD16}, {FLAGS_APPEND, LF_INC16}, {FLAGS_OVERWRITE, LF_SUB16}},
         {true, true, false}},
        {"ADD, SAHF, SUB", {{FLAGS_OVERWRITE, LF_ADD16}, {FLAGS_READ_ALL, 0}, {FLAGS_OVERWRITE, LF_SUB16}},
         {false, false, false}},
        {"ADD, RCL, SUB", {{FLAGS_OVERWRITE, LF_ADD8}, {FLAGS_READ_ALL, 0}, {FLAGS_OVERWRITE, LF_SUB8}},
         {false, false, false}},
        {"ADC, SUB", {{FLAGS_READ_CARRY, LF_ADC32}, {FLAGS_OVERWRITE, LF_SUB32}}, {true, false}},
    };
    for (const ListCase& c : cases) {
        dynrec_cache.emit_position = test_area;
        // Sites are pointers into the buffer, and every case reuses the same addresses. An entry
        // left from the previous case would let this one's first overwrite patch the wrong code.
        DYNREC_ClearFlagCalls();
        std::vector<uint8_t*> sites;
        for (const Step& s : c.steps) {
            uint8_t* site = gen_call_plain(reinterpret_cast<const void*>(&var32));
            sites.push_back(site);
            // A FLAGS_READ_ALL step passes null as it has no call to rewrite. A call is still
            // emitted for it, to keep one site per step and to show that it is left untouched.
            DYNREC_NoteFlagCall(s.effect, s.effect == FLAGS_READ_ALL ? nullptr : site,
                                DYNREC_FlagPattern(reinterpret_cast<const void*>(&test_fn), s.kind));
        }
        for (size_t i = 0; i < sites.size(); ++i) {
            // The opcode alone cannot tell whether a site was patched, because a rewritten ADC is
            // still a movabs and a call. The address must also still be var32's.
            uint64_t addr;
            std::memcpy(&addr, sites[i] + 2, 8);
            const bool untouched = sites[i][0] == 0x48 && sites[i][1] == 0xB8 &&
                                   addr == reinterpret_cast<uint64_t>(&var32);
            EXPECT_EQ(!untouched, c.patched[i]) << c.what << " step " << i;
        }
    }
    // Leaves no pointers into this test's buffer for whatever uses the list next.
    DYNREC_ClearFlagCalls();
}

// The variables translated code names most lie within a one-byte displacement of the state base:
// every register slot (the templates are taken only then), EIP, FLAGS, the flag record and the
// segment bases. A layout of the program's data that loses it makes every translation longer.
TEST_F(EmitTest, HotVariablesAreReachedWithOneByteDisplacements) {
    struct Hot {
        std::string name;
        const void* var;
    };
    std::vector<Hot> hot = {{"eip", &guest_regs.eip},      {"flags", &guest_regs.flags},
                            {"op1", &lazy_flags.op1},      {"op2", &lazy_flags.op2},
                            {"result", &lazy_flags.result}, {"kind", &lazy_flags.kind}};
    // Reaches the registers as eight consecutive dwords starting at eax, so the layout of
    // guest_regs must keep them together.
    for (unsigned r = 0; r < 8; ++r) hot.push_back({"register " + std::to_string(r), &guest_regs.eax + r});
    for (unsigned s = 0; s < 6; ++s) hot.push_back({"segment base " + std::to_string(s), &guest_segs.base[s]});
    for (const Hot& h : hot) {
        dynrec_cache.emit_position = test_area;
        gen_mov_reg_var(HR_ECX, h.var, true);   // mov ecx, [rbp + disp8]
        // The one-byte form takes 3 bytes: opcode 0x8B, ModRM 0x4D for ecx and [rbp+disp8], then
        // the displacement. The four-byte form would take 6. The signed byte limits a variable to
        // between 128 below and 127 above the state base.
        ASSERT_EQ(dynrec_cache.emit_position - test_area, 3) << h.name;
        EXPECT_EQ(test_area[0], 0x8B) << h.name;
        EXPECT_EQ(test_area[1], 0x4D) << h.name;
        EXPECT_EQ(dynrec_state_base + static_cast<int8_t>(test_area[2]), reinterpret_cast<uintptr_t>(h.var)) << h.name;
    }
    EXPECT_TRUE(DYNREC_FormsReach());
}

}  // namespace
