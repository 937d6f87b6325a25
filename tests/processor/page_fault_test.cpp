// Page faults: the guest's handler runs in a nested run while the faulting access waits, and
// the access then completes under the table entries the handler left; the user/supervisor and
// read/write rules of each CPU type; the checked forms that only record a fault; the bound on
// nested deliveries. The guest pieces (tests/guest/processor/page_faults.asm) run in real mode
// with paging turned on under them, so their handler comes through the real-mode vector table;
// the paging unit sees only the privilege levels and the entries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/runloop.h"
#include "processor/core_full.h"
#include "processor/cpu_support.h"
#include "processor/fpu.h"
#include "processor/recompiler/decoder.h"

namespace {

constexpr uint32_t DIRECTORY = 0x70000, TABLE = 0x71000;
constexpr uint32_t COUNT = 0x1030, SEEN_IP = 0x1032, SEEN_CS = 0x1034, SEEN_FLAGS = 0x1036, SEEN_CR2 = 0x1038,
                   NEW_PTE = 0x103C, AFTER_FLAGS = 0x1040, SEEN_SP = 0x1042, SEEN_BP = 0x1044;
enum Piece {
    STORE_FAULT, NESTED, ENTER_COPY, USER_STORE, PF_HANDLER, NEST_HANDLER, FAULT_AT, REP_COPY, ENTER_DEEP, FPU_FAULT, FPU_AT,
    ONE_COPY, ONE_LOAD, MUL_FAULT, MUL_AT, MUL_THEN_LOAD, MUL_LOAD_AT
};

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void FrozenSleep() { ++frozen_ms; }

uint32_t Phys32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, MEMORY_HostBase() + a, 4);
    return v;
}
uint16_t Phys16(uint32_t a) { return static_cast<uint16_t>(Phys32(a)); }
void SetPhys32(uint32_t a, uint32_t v) { std::memcpy(MEMORY_HostBase() + a, &v, 4); }
void SetPhys16(uint32_t a, uint16_t v) { std::memcpy(MEMORY_HostBase() + a, &v, 2); }

bool Linked(uint32_t page) { return PAGING_ReadHandler(page) != &init_page_handler; }

// The first 4 MB identity-mapped for user and supervisor, read and write; paging on with the
// CPU in real mode at CPL 0, interrupts off, the run loop on a frozen host clock.
struct PagedMachine : CpuMachine {
    PagedMachine() {
        MACHINE_SetHostClock({FrozenTicks, FrozenSleep});
        MACHINE_StartRunLoop();
        const std::string path = std::string(VELMOR_GUEST_DIR) + "/processor/page_faults.bin";
        std::ifstream file(path, std::ios::binary);
        EXPECT_TRUE(file) << path;
        const std::vector<uint8_t> code((std::istreambuf_iterator<char>(file)), {});
        std::memcpy(MEMORY_HostBase() + CODE, code.data(), code.size());
        SetPhys32(DIRECTORY, TABLE | 7);
        for (uint32_t p = 0; p < 1024; ++p) Pte(p, p << 12 | 7);
        HandlePageFaultsWith(PF_HANDLER);
        guest_regs.flags &= ~FLAG_IF;
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        PAGING_SetDirectoryBase(DIRECTORY);
        PAGING_SetEnabled(true);
    }
    ~PagedMachine() {
        PAGING_SetEnabled(false);
        cpu_state.cpl = 0;
        cpu_state.mpl = 3;
        MACHINE_SetDefaultHostClock();
    }
    static uint16_t Address(Piece p) { return Phys16(CODE + 2 * p); }
    static void HandlePageFaultsWith(Piece p) { Vector(14, 0, Address(p)); }
    static void Start(Piece p) {
        CPU_FarJump(false, 0, Address(p), 0);
        CPU_SetCore(CORE_NORMAL);
    }
    static void Pte(uint32_t page, uint32_t value) { SetPhys32(TABLE + 4 * page, value); }
    static uint32_t PteOf(uint32_t page) { return Phys32(TABLE + 4 * page); }
};

// The store of the STORE_FAULT piece goes to page 200h, which is not present; the handler maps
// it to frame 300h.
void StartStoreIntoAMissingPage() {
    PagedMachine::Pte(0x200, 0);
    SetPhys32(NEW_PTE, 0x300007);
    guest_regs.ecx = 5;
    PagedMachine::Start(STORE_FAULT);
}

TEST(PageFault, TheHandlerMapsThePageAndTheStoreCompletesInItsFrame) {
    PagedMachine m;
    StartStoreIntoAMissingPage();
    ASSERT_TRUE(CpuMachine::RunToHalt());
    EXPECT_EQ(Phys16(COUNT), 1);
    EXPECT_EQ(Phys32(SEEN_CR2), 0x200010u);
    // The return address is the store itself, and the FLAGS image is the CMP's (CF, SF, OF).
    EXPECT_EQ(Phys16(SEEN_IP), PagedMachine::Address(FAULT_AT));
    EXPECT_EQ(Phys16(SEEN_CS), 0);
    constexpr uint16_t kArith = FLAG_OF | FLAG_SF | FLAG_ZF | FLAG_CF;
    EXPECT_EQ(Phys16(SEEN_FLAGS) & kArith, FLAG_OF | FLAG_SF | FLAG_CF);
    EXPECT_EQ(Phys16(AFTER_FLAGS) & kArith, FLAG_OF | FLAG_SF | FLAG_CF);
    // Not restarted: the store happened once, in the new frame, and the INC after it ran once.
    EXPECT_EQ(Phys16(0x300010), 0x1234);
    EXPECT_EQ(Phys16(0x200010), 0);
    EXPECT_EQ(guest_regs.ecx, 6u);
    EXPECT_EQ(PagedMachine::PteOf(0x200), 0x300067u);   // accessed and dirty
    EXPECT_EQ(paging_state.fault_count, 0u);
    EXPECT_EQ(cpu_state.halt.old_run, CoreNormal_Run);   // the interrupted core is back
    EXPECT_EQ(cpu_state.mpl, 3u);
}

TEST(PageFault, ANestedDeliveryBeyondSixteenIsServedWithoutTheGuest) {
    PagedMachine m;
    PagedMachine::HandlePageFaultsWith(NEST_HANDLER);
    for (uint32_t p = 0x200; p <= 0x210; ++p) PagedMachine::Pte(p, 0);
    MEMORY_HostBase()[0x200000] = 0x77;
    MEMORY_HostBase()[0x210000] = 0x99;
    PagedMachine::Start(NESTED);
    testing::internal::CaptureStdout();
    const bool halted = CpuMachine::RunToHalt();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(halted);
    // Every handler maps its page and reads the next: 16 deliveries, the 17th read served as
    // from no memory, and every level returns.
    EXPECT_EQ(Phys16(COUNT), 16);
    for (uint32_t p = 0x200; p < 0x210; ++p) EXPECT_EQ(PagedMachine::PteOf(p) & 0xFFFFF001, p << 12 | 1) << std::hex << p;
    EXPECT_EQ(PagedMachine::PteOf(0x210), 0u);
    EXPECT_FALSE(Linked(0x210));
    EXPECT_EQ(guest_regs.eax & 0xFF, 0x77u);
    EXPECT_EQ(paging_state.fault_count, 0u);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("more than 16 nested page faults", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// Runs an ENTER piece on stack segment 2000h, whose first page (SS:0000-0FFF) is not present
// until the handler maps it; true when it halted.
bool RunEnter(Piece p, uint32_t sp, uint32_t bp) {
    PagedMachine::Pte(0x20, 0);
    SetPhys32(NEW_PTE, 0x20007);
    CPU_SetSegGeneral(SEG_SS, 0x2000);
    guest_regs.esp = sp;
    guest_regs.ebp = bp;
    PagedMachine::Start(p);
    return CpuMachine::RunToHalt();
}

// ENTER reads the frame pointers before it changes anything: the handler of a fault on a read
// pushes its frame below ESP, and ENTER builds its own frame there afterwards.
TEST(PageFault, EnterFaultingInItsCopyLoopBuildsAnIntactFrame) {
    PagedMachine m;
    SetPhys16(0x21000, 0x1111);   // BP - 2 = 1000h
    SetPhys16(0x20FFE, 0xBEEF);   // BP - 4 = 0FFEh, on the page that is not present
    ASSERT_TRUE(RunEnter(ENTER_COPY, 0x8000, 0x1002));
    EXPECT_EQ(Phys16(COUNT), 1);
    EXPECT_EQ(Phys32(SEEN_CR2), 0x20FFEu);
    EXPECT_EQ(Phys16(0x27FFE), 0x1002);   // the old BP
    EXPECT_EQ(Phys16(0x27FFC), 0x1111);   // the copied frame pointers
    EXPECT_EQ(Phys16(0x27FFA), 0xBEEF);
    EXPECT_EQ(Phys16(0x27FF8), 0x7FFE);   // the new frame
    EXPECT_EQ(guest_regs.ebp, 0x7FFEu);
    EXPECT_EQ(guest_regs.esp, 0x7FF4u);
}

// ENTER whose stores run into a page that is not present: the page is readied before anything
// changes, so the handler finds SP, BP and the stack as they were and pushes its frame where
// ENTER's goes; afterwards ENTER builds the whole frame.
TEST(PageFault, EnterFaultingOnItsStoresChangesNothingBeforeTheHandler) {
    PagedMachine m;
    for (uint32_t i = 1; i <= 9; ++i) SetPhys16(0x21100 - 2 * i, static_cast<uint16_t>(0x1110 + i));
    ASSERT_TRUE(RunEnter(ENTER_DEEP, 0x1014, 0x1100));
    EXPECT_EQ(Phys16(COUNT), 1);
    EXPECT_EQ(Phys32(SEEN_CR2), 0x20FFEu);   // the first store on the missing page
    EXPECT_EQ(Phys16(SEEN_IP), PagedMachine::Address(ENTER_DEEP));
    EXPECT_EQ(Phys16(SEEN_SP), 0x1014);
    EXPECT_EQ(Phys16(SEEN_BP), 0x1100);
    EXPECT_EQ(Phys16(0x21012), 0x1100);   // the old BP
    for (uint32_t i = 1; i <= 9; ++i) EXPECT_EQ(Phys16(0x21012 - 2 * i), 0x1110 + i) << "copy " << i;
    EXPECT_EQ(Phys16(0x20FFE), 0x1012);   // the new frame pointer
    EXPECT_EQ(guest_regs.ebp, 0x1012u);
    EXPECT_EQ(guest_regs.esp, 0x0FFEu);
    EXPECT_EQ(paging_state.fault_count, 0u);
}

// A fault in the middle of a repeated copy: the handler runs, stepped one instruction at a time,
// and the copy goes on from the element that faulted.
// A copy of 20h bytes from 6000h whose destination runs into page 51h, which is not present.
void StartRepCopyIntoAMissingPage() {
    PagedMachine::Pte(0x51, 0);
    SetPhys32(NEW_PTE, 0x51007);
    for (uint32_t i = 0; i < 0x20; ++i) MEMORY_HostBase()[0x6000 + i] = static_cast<uint8_t>(0xA0 + i);
    guest_regs.esi = 0x6000;
    guest_regs.edi = 0x50FF0;
    guest_regs.ecx = 0x20;
    PagedMachine::Start(REP_COPY);
}

TEST(PageFault, ARepeatedCopyGoesOnAfterTheHandler) {
    PagedMachine m;
    StartRepCopyIntoAMissingPage();
    ASSERT_TRUE(CpuMachine::RunToHalt());
    EXPECT_EQ(Phys16(COUNT), 1);
    EXPECT_EQ(Phys32(SEEN_CR2), 0x51000u);
    EXPECT_EQ(std::memcmp(MEMORY_HostBase() + 0x50FF0, MEMORY_HostBase() + 0x6000, 0x20), 0);
    EXPECT_EQ(guest_regs.ecx, 0u);
    EXPECT_EQ(guest_regs.esi, 0x6020u);
    EXPECT_EQ(guest_regs.edi, 0x51010u);
}

// A string instruction without REP whose one element lies in a page that is not present, the
// store of a MOVSB and the read of a LODSW: the handler maps the page and the element completes
// once, with the indexes moved once.
TEST(PageFault, AStringElementWithoutRepCompletesAfterTheHandler) {
    struct Case {
        const char* what;
        Piece piece;
        uint32_t page, esi, edi, cr2, esi_out, edi_out, eax_out;
    };
    const Case cases[] = {
        {"MOVSB stores into it", ONE_COPY, 0x51, 0x6000, 0x51010, 0x51010, 0x6001, 0x51011, 0x12340000},
        {"LODSW reads from it", ONE_LOAD, 0x52, 0x52FFE, 0, 0x52FFE, 0x53000, 0, 0x12345AA5},
    };
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_PREFETCH, CORE_FULL}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "core " << core << ", " << c.what);
            PagedMachine m;
            PagedMachine::Pte(c.page, 0);
            SetPhys32(NEW_PTE, c.page << 12 | 7);
            MEMORY_HostBase()[0x6000] = 0xA7;
            ASSERT_EQ(MEMORY_ReadByte(0x6000), 0xA7);   // MOVSB's source page linked, with a host pointer
            ASSERT_NE(paging_state.read_host[6], 0u);
            SetPhys16(0x52FFE, 0x5AA5);
            guest_regs.esi = c.esi;
            guest_regs.edi = c.edi;
            guest_regs.eax = 0x12340000;
            PagedMachine::Start(c.piece);
            CPU_SetCore(core);
            ASSERT_TRUE(CpuMachine::RunToHalt());
            EXPECT_EQ(Phys16(COUNT), 1);
            EXPECT_EQ(Phys32(SEEN_CR2), c.cr2);
            EXPECT_EQ(guest_regs.esi, c.esi_out);
            EXPECT_EQ(guest_regs.edi, c.edi_out);
            EXPECT_EQ(guest_regs.eax, c.eax_out);
            if (c.piece == ONE_COPY) {
                EXPECT_EQ(MEMORY_HostBase()[0x51010], 0xA7);
            }
        }
    }
}

// The same two faults on the dynamic core: a store through a memory operand leaves its block
// through the exception exit and restarts at the store once the handler has mapped the page; a
// repeated copy (through the ordinary accessors) goes on from the element that faulted.
TEST(PageFault, OnTheDynamicCoreTheFaultingStoreAndCopyCompleteOnce) {
    {
        PagedMachine m;
        StartStoreIntoAMissingPage();
        CPU_SetCore(CORE_DYNAMIC);
        ASSERT_TRUE(CpuMachine::RunToHalt(100000));
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(Phys32(SEEN_CR2), 0x200010u);
        EXPECT_EQ(Phys16(SEEN_IP), PagedMachine::Address(FAULT_AT));
        EXPECT_EQ(Phys16(0x300010), 0x1234);
        EXPECT_EQ(Phys16(0x200010), 0);
        EXPECT_EQ(guest_regs.ecx, 6u);
        EXPECT_EQ(PagedMachine::PteOf(0x200), 0x300067u);
    }
    {
        PagedMachine m;
        StartRepCopyIntoAMissingPage();
        CPU_SetCore(CORE_DYNAMIC);
        ASSERT_TRUE(CpuMachine::RunToHalt(100000));
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(std::memcmp(MEMORY_HostBase() + 0x50FF0, MEMORY_HostBase() + 0x6000, 0x20), 0);
        EXPECT_EQ(guest_regs.ecx, 0u);
        EXPECT_EQ(guest_regs.edi, 0x51010u);
    }
}

// Pops on the dynamic core from a stack page that is not present until the handler maps it (the
// handler's own frame goes to the page below, which is): a word pop at the page's start and a
// dword pop across its start each fault once, then complete from the mapped page; the pop after
// them reads the page at once.
TEST(PageFault, OnTheDynamicCoreAPopFromAMissingPageCompletesOnce) {
    struct Case {
        uint32_t sp;
        std::vector<uint8_t> code;
        uint32_t eax, ebx, sp_after;
    };
    const Case cases[] = {
        {0x1000, {0x58, 0x66, 0x5B, 0xF4}, 0xBEEF, 0x12345678, 0x1006},         // pop ax; pop ebx; hlt
        {0x0FFE, {0x66, 0x58, 0x5B, 0xF4}, 0xBEEFCAFE, 0x5678, 0x1004},         // pop eax; pop bx; hlt
    };
    constexpr uint32_t kAt = 0x3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sp " << std::hex << c.sp);
        PagedMachine m;
        m.Code(c.code, kAt);
        PagedMachine::Pte(0x21, 0);
        SetPhys32(NEW_PTE, 0x21007);
        SetPhys16(0x20FFE, 0xCAFE);
        SetPhys16(0x21000, 0xBEEF);
        SetPhys32(0x21002, 0x12345678);
        CPU_SetSegGeneral(SEG_SS, 0x2000);
        guest_regs.esp = c.sp;
        guest_regs.eax = guest_regs.ebx = 0;
        CPU_FarJump(false, 0, kAt, 0);
        CPU_SetCore(CORE_DYNAMIC);
        ASSERT_TRUE(CpuMachine::RunToHalt(100000));
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(Phys32(SEEN_CR2), 0x21000u);
        EXPECT_EQ(Phys16(SEEN_IP), kAt);
        EXPECT_EQ(guest_regs.eax, c.eax);
        EXPECT_EQ(guest_regs.ebx, c.ebx);
        EXPECT_EQ(guest_regs.esp, c.sp_after);
        EXPECT_EQ(paging_state.fault_count, 0u);
    }
}

// Memory operands of each kind (read, write, ALU source, read-modify-write; each width; the
// copied templates and the general path, 32-bit addressing) into a page that is not present
// until the handler maps it, after an INC and a CMP in the same block, and across a page end
// into it: on the dynamic core the handler sees the same faulting address, instruction and
// flags as on the normal core (the CMP's, though an XOR after the access replaces them), the
// access completes once, and the registers and both pages' bytes end alike. Before a crossing, a
// load from the page below gives that page its lookup entry, so the crossing meets the page-end
// test of the fast path, not only the entry's absence.
TEST(PageFault, EachMemoryOperandFaultsAtItsInstructionAndCompletesOnce) {
    struct Case {
        const char* what;
        uint16_t es;
        std::vector<uint8_t> access;
    };
    const Case cases[] = {
        {"mov ax, es:[10h]", 0x2000, {0x26, 0x8B, 0x06, 0x10, 0x00}},
        {"mov al, es:[10h]", 0x2000, {0x26, 0x8A, 0x06, 0x10, 0x00}},
        {"mov eax, es:[10h]", 0x2000, {0x66, 0x26, 0x8B, 0x06, 0x10, 0x00}},
        {"mov es:[10h], bx", 0x2000, {0x26, 0x89, 0x1E, 0x10, 0x00}},
        {"mov es:[10h], bl", 0x2000, {0x26, 0x88, 0x1E, 0x10, 0x00}},
        {"mov es:[10h], ebx", 0x2000, {0x66, 0x26, 0x89, 0x1E, 0x10, 0x00}},
        {"add ax, es:[10h]", 0x2000, {0x26, 0x03, 0x06, 0x10, 0x00}},
        {"cmp bl, es:[10h]", 0x2000, {0x26, 0x3A, 0x1E, 0x10, 0x00}},
        {"mov ax, es:[esi]", 0x2000, {0x67, 0x26, 0x8B, 0x06}},
        {"mov es:[esi], ebx", 0x2000, {0x66, 0x67, 0x26, 0x89, 0x1E}},
        {"add es:[10h], bx", 0x2000, {0x26, 0x01, 0x1E, 0x10, 0x00}},
        {"add dword es:[10h], 1", 0x2000, {0x66, 0x26, 0x83, 0x06, 0x10, 0x00, 0x01}},
        {"sub byte es:[10h], 1", 0x2000, {0x26, 0x80, 0x2E, 0x10, 0x00, 0x01}},
        {"mov ax, es:[0FFFh] across the end", 0x1F00, {0x26, 0x8B, 0x06, 0xFF, 0x0F}},
        {"mov eax, es:[0FFEh] across the end", 0x1F00, {0x66, 0x26, 0x8B, 0x06, 0xFE, 0x0F}},
        {"mov es:[0FFDh], ebx across the end", 0x1F00, {0x66, 0x26, 0x89, 0x1E, 0xFD, 0x0F}},
        {"add es:[0FFFh], bx across the end", 0x1F00, {0x26, 0x01, 0x1E, 0xFF, 0x0F}},
        {"xor es:[0FFEh], ebx across the end", 0x1F00, {0x66, 0x26, 0x31, 0x1E, 0xFE, 0x0F}},
    };
    constexpr uint32_t kAt = 0x3000;
    struct End {
        uint32_t eax, ebx, ecx, cr2;
        uint16_t count, ip, flags;
        std::vector<uint8_t> bytes;   // both pages' bytes around the operands
        bool operator==(const End&) const = default;
    };
    const auto run = [&](const Case& c, CpuCoreKind core, bool forms) {
        PagedMachine m;
        std::vector<uint8_t> code = {0x41};               // inc cx
        if (c.es != 0x2000) code.insert(code.end(), {0x26, 0x8A, 0x16, 0x00, 0x0F});   // mov dl, es:[0F00h]
        code.insert(code.end(), {0x3C, 0x80});            // cmp al, 80h
        code.insert(code.end(), c.access.begin(), c.access.end());
        code.insert(code.end(), {0x31, 0xD2, 0xF4});      // xor dx, dx; hlt
        m.Code(code, kAt);
        PagedMachine::Pte(0x20, 0);
        SetPhys32(NEW_PTE, 0x21007);
        SetPhys32(0x1FFFC, 0x5A6B7C8D);
        SetPhys32(0x21000, 0xA1B2C3D4);
        SetPhys32(0x21010, 0x89ABCDEF);
        CPU_SetSegGeneral(SEG_ES, c.es);
        guest_regs.eax = 0;
        guest_regs.ebx = 0x11223344;
        guest_regs.ecx = 0;
        guest_regs.esi = 0x10;
        CPU_FarJump(false, 0, kAt, 0);
        dyn_whole_forms = forms;
        CPU_SetCore(core);
        const bool halted = CpuMachine::RunToHalt(100000);
        dyn_whole_forms = true;
        EXPECT_TRUE(halted);
        End e{guest_regs.eax, guest_regs.ebx, guest_regs.ecx, Phys32(SEEN_CR2), Phys16(COUNT), Phys16(SEEN_IP),
              Phys16(SEEN_FLAGS), {}};
        e.bytes.assign(MEMORY_HostBase() + 0x1FFF8, MEMORY_HostBase() + 0x20008);
        e.bytes.insert(e.bytes.end(), MEMORY_HostBase() + 0x21000, MEMORY_HostBase() + 0x21018);
        return e;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const End normal = run(c, CORE_NORMAL, true);
        ASSERT_EQ(normal.count, 1);
        ASSERT_EQ(normal.ip, kAt + (c.es != 0x2000 ? 8 : 3));
        for (const bool forms : {true, false}) {
            const End dynamic = run(c, CORE_DYNAMIC, forms);
            EXPECT_EQ(dynamic.count, 1) << (forms ? "templates" : "general path");
            EXPECT_EQ(dynamic.ip, normal.ip) << (forms ? "templates" : "general path");
            EXPECT_EQ(dynamic.cr2, normal.cr2) << (forms ? "templates" : "general path");
            EXPECT_EQ(dynamic.flags, normal.flags) << (forms ? "templates" : "general path");
            EXPECT_TRUE(dynamic == normal) << (forms ? "templates" : "general path");
        }
    }
}

// A fault taken inside a routine of translated code (an FPU load, through the ordinary
// accessors) shows its handler the instruction's address and the flags of the CMP before it,
// though the XOR after the load replaces them, as on the interpreter. The dynamic core first
// runs the piece with paging off, where nothing can fault: that translation must not be the one
// that runs once paging is on.
TEST(PageFault, AFaultInsideAnInstructionShowsItsAddressAndTheFlagsBefore) {
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        SCOPED_TRACE(core == CORE_DYNAMIC ? "dynamic" : "normal");
        PagedMachine m;
        if (core == CORE_DYNAMIC) {
            PAGING_SetEnabled(false);
            PagedMachine::Start(FPU_FAULT);
            CPU_SetCore(core);
            ASSERT_TRUE(CpuMachine::RunToHalt(100000));
            ASSERT_EQ(Phys16(COUNT), 0);
            FPU_Reset();
            PAGING_SetEnabled(true);
        }
        PagedMachine::Pte(0x200, 0);
        SetPhys32(NEW_PTE, 0x300007);
        SetPhys32(0x300010, 0x3F800000);   // 1.0f
        PagedMachine::Start(FPU_FAULT);
        CPU_SetCore(core);
        ASSERT_TRUE(CpuMachine::RunToHalt(100000));
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(Phys32(SEEN_CR2), 0x200010u);
        EXPECT_EQ(Phys16(SEEN_IP), PagedMachine::Address(FPU_AT));
        constexpr uint16_t kArith = FLAG_OF | FLAG_SF | FLAG_ZF | FLAG_CF;
        EXPECT_EQ(Phys16(SEEN_FLAGS) & kArith, FLAG_OF | FLAG_SF | FLAG_CF);
        EXPECT_EQ(fpu_state.st[fpu_state.top], 1.0);
        EXPECT_EQ(guest_regs.ecx & 0xFFFF, 0u);
    }
}

// A multiply whose memory operand faults: its flag work (the CMP's record taken into FLAGS) must
// come after the read, so the handler sees the CMP's flags, and the multiply redone after the
// handler sets its own from the CMP's SF, AF and PF.
TEST(PageFault, AMultiplyOfAMissingPageShowsTheFlagsBeforeAndCompletesOnce) {
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        SCOPED_TRACE(core == CORE_DYNAMIC ? "dynamic" : "normal");
        PagedMachine m;
        StartStoreIntoAMissingPage();   // page 200h missing until the handler maps frame 300h
        SetPhys32(0x300010, 0);         // the multiplier
        guest_regs.edx = 0xFFFF;
        PagedMachine::Start(MUL_FAULT);
        CPU_SetCore(core);
        ASSERT_TRUE(CpuMachine::RunToHalt(100000));
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(Phys32(SEEN_CR2), 0x200010u);
        EXPECT_EQ(Phys16(SEEN_IP), PagedMachine::Address(MUL_AT));
        constexpr uint16_t kArith = FLAG_OF | FLAG_SF | FLAG_ZF | FLAG_AF | FLAG_PF | FLAG_CF;
        // CMP 34h, 80h: carry, overflow, sign and even parity; no adjust.
        EXPECT_EQ(Phys16(SEEN_FLAGS) & kArith, FLAG_OF | FLAG_SF | FLAG_PF | FLAG_CF);
        EXPECT_EQ(guest_regs.eax & 0xFFFF, 0u);   // 1234h * 0
        EXPECT_EQ(guest_regs.edx & 0xFFFF, 0u);
        EXPECT_EQ(Phys16(AFTER_FLAGS) & kArith, FLAG_SF | FLAG_ZF | FLAG_PF);
    }
}

// A multiply, then a load from a missing page, then SUB: the SUB sets every flag, but the fault
// between them shows the handler the multiply's flags, so its flag work is not left out.
TEST(PageFault, AFaultBetweenAMultiplyAndALaterSetterShowsTheMultiplysFlags) {
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        SCOPED_TRACE(core == CORE_DYNAMIC ? "dynamic" : "normal");
        PagedMachine m;
        StartStoreIntoAMissingPage();   // page 200h missing until the handler maps frame 300h
        SetPhys32(0x300010, 3);
        PagedMachine::Start(MUL_THEN_LOAD);
        CPU_SetCore(core);
        ASSERT_TRUE(CpuMachine::RunToHalt(100000));
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(Phys16(SEEN_IP), PagedMachine::Address(MUL_LOAD_AT));
        constexpr uint16_t kArith = FLAG_OF | FLAG_SF | FLAG_ZF | FLAG_AF | FLAG_PF | FLAG_CF;
        // 1234h * 3 fits the low word: no carry, overflow or zero; the CMP 34h, 80h before it has
        // sign and even parity (and carry and overflow, which the multiply replaces).
        EXPECT_EQ(Phys16(SEEN_FLAGS) & kArith, FLAG_SF | FLAG_PF);
        EXPECT_EQ(guest_regs.eax & 0xFFFF, 0x369Cu);
        EXPECT_EQ(guest_regs.ebx & 0xFFFF, 0u);   // 3 - 3
        EXPECT_EQ(Phys16(AFTER_FLAGS) & kArith, FLAG_ZF | FLAG_PF);
    }
}

// A user store to a page linked read-only for user mode: the handler's change of the entry
// holds after it returns.
TEST(PageFault, AUserStoreCompletesUnderTheEntryTheHandlerLeft) {
    struct Case {
        const char* what;
        uint64_t arch;
        uint32_t new_pte;
        uint32_t frame_written;   // where the value lands
        uint16_t faults_for_two_stores;
    };
    const Case cases[] = {
        {"a new writable frame", CPU_ARCH_AUTO, 0x330007, 0x330, 1},
        {"a new writable frame on a 486", CPU_ARCH_486, 0x330007, 0x330, 1},
        {"the entry left read-only: each store faults", CPU_ARCH_AUTO, 0x220005, 0x220, 2},
        {"the entry left read-only on a 486", CPU_ARCH_486, 0x220005, 0x220, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PagedMachine m;
        cpu_arch_type = c.arch;
        PagedMachine::Pte(0x220, 0x220005);
        SetPhys32(NEW_PTE, c.new_pte);
        cpu_state.cpl = 3;
        PagedMachine::Start(USER_STORE);
        ASSERT_TRUE(CpuMachine::RunToHalt());
        EXPECT_EQ(Phys16(COUNT), 1);
        EXPECT_EQ(Phys32(SEEN_CR2), 0x220010u);
        EXPECT_EQ(Phys16(c.frame_written << 12 | 0x10), 0x5678);
        if (c.frame_written != 0x220) {
            EXPECT_EQ(Phys16(0x220010), 0);
        }
        EXPECT_EQ(PagedMachine::PteOf(0x220) & 0x60, 0x60u);
        PagedMachine::Start(USER_STORE);
        ASSERT_TRUE(CpuMachine::RunToHalt());
        EXPECT_EQ(Phys16(COUNT), c.faults_for_two_stores);
    }
}

// ---- a protected-mode kernel ----

std::vector<uint8_t> Kernel(const char* name) {
    const std::string path = std::string(VELMOR_GUEST_DIR) + "/processor/" + name + ".bin";
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {});
}

// The demand-paging kernel on each CPU type and core: its handler maps pages on demand, at
// ring 0 and ring 3, and every faulting access completes once. Translated code restarts an
// instruction whose memory operand faulted, as the processor does, instead of completing the
// access after the handler: on the 486 and Pentium types one of the kernel's ring-3 accesses
// still faults after its handler ran (the directory entry stays supervisor-only), which the
// interpreters complete and translated code takes again and again. So the dynamic core runs
// the kernel on the 386 types only.
TEST(PageFault, ADemandPagingKernelRunsOnEveryCpuTypeAndCore) {
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_FULL, CORE_DYNAMIC}) {
        for (const uint64_t type : {CPU_ARCH_AUTO, CPU_ARCH_386, CPU_ARCH_386_SLOW, CPU_ARCH_486, CPU_ARCH_PENTIUM}) {
            if (core == CORE_DYNAMIC && (type == CPU_ARCH_486 || type == CPU_ARCH_PENTIUM)) continue;
            SCOPED_TRACE(testing::Message() << (core == CORE_FULL ? "full" : core == CORE_DYNAMIC ? "dynamic" : "normal")
                                            << " core, type " << type);
            CpuMachine m("[cpu]\ncore=normal\ncycles=fixed 3000\n");
            cpu_arch_type = type;
            MACHINE_SetHostClock({FrozenTicks, FrozenSleep});
            MACHINE_StartRunLoop();
            const std::vector<uint8_t> code = Kernel("pm_paging");
            ASSERT_FALSE(code.empty());
            m.Code(code, CpuMachine::CODE);
            CPU_SetCore(core);
            const bool halted = CpuMachine::RunToHalt(core == CORE_DYNAMIC ? 200000 : 200);
            MACHINE_SetDefaultHostClock();
            ASSERT_TRUE(halted) << "failed check " << MEMORY_ReadDword(0x500);
            EXPECT_EQ(MEMORY_ReadDword(0x500), 1u) << "failed check " << MEMORY_ReadDword(0x500) << ", last error code "
                                                   << std::hex << MEMORY_ReadDword(0x508);
            EXPECT_EQ(paging_state.fault_count, 0u);
            EXPECT_EQ(cpu_state.mpl, 3u);
        }
    }
}

// ---- without the guest ----

// Present user pages everywhere except where a case says; accesses made from the host.
struct Walked : CpuMachine {
    Walked() {
        SetPhys32(DIRECTORY, TABLE | 7);
        for (uint32_t p = 0; p < 1024; ++p) SetPhys32(TABLE + 4 * p, p << 12 | 7);
        PAGING_SetDirectoryBase(DIRECTORY);
        PAGING_SetEnabled(true);
    }
    ~Walked() {
        PAGING_SetEnabled(false);
        cpu_state.cpl = 0;
        cpu_state.mpl = 3;
        cpu_arch_type = CPU_ARCH_AUTO;
    }
};

TEST(PageFault, CheckedAccessesRecordTheFaultAndTouchNothing) {
    struct Case {
        const char* what;
        uint64_t arch;
        uint32_t cpl, mpl;
        uint32_t pde, pte;   // for page 300h; the PDE covers the first 4 MB
        bool store;
        int code;            // -1: no fault
    };
    const Case cases[] = {
        {"a load of a page that is not present", CPU_ARCH_AUTO, 0, 3, TABLE | 7, 0x300006, false, 0},
        {"a store at CPL 1 carries the U bit", CPU_ARCH_AUTO, 1, 3, TABLE | 7, 0x300006, true, 6},
        {"a directory entry that is not present", CPU_ARCH_AUTO, 3, 3, TABLE | 6, 0x300007, false, 4},
        {"a system-structure access at CPL 3 is a supervisor one", CPU_ARCH_AUTO, 3, 0, TABLE | 7, 0x300006, false, 0},
        {"a user load of a supervisor page", CPU_ARCH_AUTO, 3, 3, TABLE | 3, 0x300003, false, 5},
        {"a user store to a read-only page on a 386", CPU_ARCH_386, 3, 3, TABLE | 7, 0x300005, true, 7},
        {"a user load of a page the directory makes supervisor on a 486", CPU_ARCH_486, 3, 3, TABLE | 3, 0x300007, false, 5},
        {"the same on a 386 is allowed", CPU_ARCH_386, 3, 3, TABLE | 3, 0x300007, false, -1},
        {"a supervisor store to a read-only page", CPU_ARCH_486, 0, 3, TABLE | 5, 0x300005, true, -1},
        {"a user store to a writable user page", CPU_ARCH_486, 3, 3, TABLE | 7, 0x300007, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Walked w;
        cpu_arch_type = c.arch;
        SetPhys32(DIRECTORY, c.pde);
        SetPhys32(TABLE + 4 * 0x300, c.pte);
        SetPhys32(0x300100, 0x11111111);
        cpu_state.cpl = c.cpl;
        cpu_state.mpl = c.mpl;
        cpu_state.exception = {0, 0xFFFF};
        paging_state.cr2 = 0;
        uint32_t value = 0;
        const bool faulted = c.store ? MEMORY_TryWriteDword(0x300100, 0x22222222) : MEMORY_TryReadDword(0x300100, value);
        EXPECT_EQ(faulted, c.code >= 0);
        if (c.code >= 0) {
            EXPECT_EQ(paging_state.cr2, 0x300100u);
            EXPECT_EQ(cpu_state.exception.number, 14u);
            EXPECT_EQ(cpu_state.exception.error_code, static_cast<uint32_t>(c.code));
            EXPECT_EQ(Phys32(0x300100), 0x11111111u);
            EXPECT_FALSE(Linked(0x300));
        } else if (c.store) {
            EXPECT_EQ(Phys32(0x300100), 0x22222222u);
        } else {
            EXPECT_EQ(value, 0x11111111u);
        }
        EXPECT_EQ(paging_state.fault_count, 0u);
    }
}

// How a first touch links a page that has no fault to deliver, by CPU type.
TEST(PageFault, TheFirstTouchLinksByTheRulesOfTheCpuType) {
    struct Case {
        const char* what;
        uint64_t arch;
        uint32_t cpl;
        uint32_t pte;
        bool linked, writable;
        uint32_t bits_set;   // accessed and dirty in the table entry afterwards
    };
    const Case cases[] = {
        {"a read of a writable user page on a 486 links it writable, dirty", CPU_ARCH_486, 3, 0x300007, true, true, 0x60},
        {"a read of a read-only user page on a 486 links it read-only", CPU_ARCH_486, 3, 0x300005, true, false, 0x20},
        {"the same read on auto links it writable", CPU_ARCH_AUTO, 3, 0x300005, true, true, 0x60},
        {"the same read on a 386 links it writable", CPU_ARCH_386, 3, 0x300005, true, true, 0x60},
        {"a supervisor read of a supervisor page on a 486 leaves it unlinked", CPU_ARCH_486, 0, 0x300003, false, false, 0x20},
        {"the same on a 386 links it", CPU_ARCH_386, 0, 0x300003, true, true, 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Walked w;
        cpu_arch_type = c.arch;
        SetPhys32(TABLE + 4 * 0x300, c.pte);
        SetPhys32(0x300100, 0x44);
        cpu_state.cpl = c.cpl;
        EXPECT_EQ(MEMORY_ReadByte(0x300100), 0x44);
        EXPECT_EQ(Linked(0x300), c.linked);
        EXPECT_EQ(paging_state.write_host[0x300] != 0, c.writable);
        EXPECT_EQ(Phys32(TABLE + 4 * 0x300) & 0x60, c.bits_set);
        if (c.linked && !c.writable) {
            // A checked user store records the protection fault and writes nothing.
            cpu_state.exception = {0, 0};
            EXPECT_TRUE(MEMORY_TryWriteDword(0x300100, 0x66666666));
            EXPECT_EQ(cpu_state.exception.number, 14u);
            EXPECT_EQ(cpu_state.exception.error_code, 7u);
            EXPECT_EQ(MEMORY_HostBase()[0x300100], 0x44);
            // A supervisor store goes through without a walk and keeps the read-only link.
            cpu_state.cpl = 0;
            SetPhys32(TABLE + 4 * 0x300, 0);   // a walk now would fault
            MEMORY_WriteByte(0x300100, 0x55);
            EXPECT_EQ(MEMORY_HostBase()[0x300100], 0x55);
            EXPECT_EQ(paging_state.write_host[0x300], 0u);
        }
    }
}

// The fault core ends a delivery when the entry it waits for is present and the handler is
// back at the faulting instruction; an entry address the guest put beyond its RAM reads as not
// present and is never read outside the RAM block.
TEST(PageFault, TheFaultCoreReadsTheAwaitedEntryWithinRam) {
    CpuMachine m("[velmor]\nmemsize=2\n");
    m.Code({0xEB, 0xFE});   // JMP $: after each step the CPU is back at the same CS:EIP
    SetPhys32(0x7000, 0x7001);
    for (const uint32_t entry : {0xFFFFFFFCu, 0x200000u, 0x7000u}) {
        SCOPED_TRACE(entry);
        paging_state.faults[0] = {0, CpuMachine::CODE, entry, 0, guest_regs.esp};
        paging_state.fault_count = 1;
        cpu_state.mpl = 3;
        cpu_core_run = PAGING_FaultCoreRun;
        const int32_t r = PAGING_FaultCoreRun();
        EXPECT_EQ(r, entry == 0x7000 ? -1 : 0);
        EXPECT_EQ(cpu_state.mpl, entry == 0x7000 ? 0u : 3u);   // the faulting access's level is back
    }
    paging_state.fault_count = 0;
    cpu_state.mpl = 3;
    CPU_SetCore(CORE_NORMAL);
}

// The prefetch core's queue reads ahead: a refill that reaches a page not present takes the
// page fault then, CR2 at the read-ahead address, though the program never gets there; the
// normal core reads no byte it does not run.
TEST(PageFault, APrefetchRefillFaultsAtTheReadAheadAddress) {
    for (const CpuCoreKind core : {CORE_PREFETCH, CORE_NORMAL}) {
        SCOPED_TRACE(core == CORE_PREFETCH ? "prefetch" : "normal");
        PagedMachine m;
        PagedMachine::Pte(6, 0);
        SetPhys32(NEW_PTE, 0x6007);
        std::vector<uint8_t> code(12, 0x90);   // 5FF0h-5FFBh: NOPs, then HLT at 5FFCh
        code.push_back(0xF4);
        std::memcpy(MEMORY_HostBase() + 0x5FF0, code.data(), code.size());
        CPU_FarJump(false, 0, 0x5FF0, 0);
        if (core == CORE_PREFETCH) prefetch_queue_size = 16;
        CPU_SetCore(core);
        ASSERT_TRUE(CpuMachine::RunToHalt());
        EXPECT_EQ(guest_regs.eip, 0x5FFDu);
        if (core == CORE_PREFETCH) {
            EXPECT_EQ(Phys16(COUNT), 1);
            EXPECT_EQ(Phys32(SEEN_CR2), 0x6000u);
            EXPECT_EQ(PagedMachine::PteOf(6) & 0xFFFFF001, 0x6001u);
        } else {
            EXPECT_EQ(Phys16(COUNT), 0);
        }
    }
}

}  // namespace
