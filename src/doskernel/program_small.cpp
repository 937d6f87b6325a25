// MEM, LOADFIX, RESCAN and INTRO. MEM asks the memory managers the way a DOS program does (the
// multiplex interrupt for XMS, the EMMXXXX0 device and INT 67h for EMS), so it reports only the
// managers that answer. LOADFIX's block and MEM's upper-memory probes are owned by the program
// while it runs; LOADFIX hands its block to 0040h, which no program end frees.
#include "doskernel/program_small.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_psp.h"
#include "doskernel/dos_regs.h"
#include "doskernel/drives.h"
#include "machine/callback.h"
#include "machine/messages.h"
#include "machine/programs.h"
#include "machine/runloop.h"

using namespace dosk;

namespace {

constexpr uint32_t LOL_LINK_STATE = 0x89, LOL_UMB_START = 0x8c;
constexpr uint16_t NO_UPPER_CHAIN = 0xffff;
constexpr uint16_t STRATEGY_UPPER_ONLY = 0x40;
constexpr uint16_t LOADFIX_OWNER = 0x40;
constexpr uint16_t PARAGRAPHS_PER_KB = 64;
constexpr uint16_t LOADFIX_DEFAULT_KB = 64;
constexpr size_t LOADFIX_NAME_MAX = 127, LOADFIX_ARGS_MAX = 255;

// The registers a service call may change, put back when the call is done: the program's own
// code goes on after the callback with the registers it had.
class GuestRegsSaved {
public:
    GuestRegsSaved() = default;
    ~GuestRegsSaved() { saved_.Restore(); }
    GuestRegsSaved(const GuestRegsSaved&) = delete;
    GuestRegsSaved& operator=(const GuestRegsSaved&) = delete;

private:
    GuestRegsSnapshot saved_;
};

uint16_t LargestFreeBlock() {
    uint16_t segment = 0, paragraphs = 0xffff;
    DOS_AllocBlock(&segment, &paragraphs);   // fails and says how much there is
    return paragraphs;
}

// ---- MEM ---------------------------------------------------------------------------------------

class MEM final : public Program {
public:
    void Execute() override;

private:
    void ReportUpperMemory(uint16_t saved_link);
    void ReportExtendedMemory();
    void ReportExpandedMemory();
};

void MEM::Execute() {
    Print("\n");
    const bool upper = MEMORY_ReadWord(Phys(DOS_LOL_SEG, LOL_UMB_START)) != NO_UPPER_CHAIN;
    const uint16_t saved_strategy = DOS_GetAllocStrategy();
    const uint16_t saved_link = MEMORY_ReadByte(Phys(DOS_LOL_SEG, LOL_LINK_STATE)) & 1;
    if (upper) {
        if (saved_link) DOS_LinkUpperChain(0);
        DOS_SetAllocStrategy(0);
    }

    // A PCjr whose memory above 128 KB is one untouched block shows the whole of it.
    const uint32_t pcjr_high = Phys(0x2000, 0);
    const bool pcjr_untouched = machine_kind == MK_PCJR && MEMORY_ReadByte(pcjr_high) == DOS_MCB_LAST &&
                                MEMORY_ReadWord(pcjr_high + 1) == DOS_MCB_FREE &&
                                MEMORY_ReadWord(pcjr_high + 3) == 0x7ffe;
    const uint16_t largest = LargestFreeBlock();
    Print(MSG_Lookup("PROGRAM_MEM_CONVEN"), pcjr_untouched ? 511 : largest / PARAGRAPHS_PER_KB);

    if (upper) {
        ReportUpperMemory(saved_link);
        DOS_SetAllocStrategy(saved_strategy);
    }
    ReportExtendedMemory();
    ReportExpandedMemory();
}

// Takes every free upper block in turn, largest first; the blocks are MEM's and go when it ends.
void MEM::ReportUpperMemory(uint16_t saved_link) {
    DOS_LinkUpperChain(1);
    DOS_SetAllocStrategy(STRATEGY_UPPER_ONLY);
    uint32_t total = 0, blocks = 0;
    uint16_t biggest = 0;
    for (;;) {
        uint16_t segment = 0, paragraphs = 0xffff;
        if (!DOS_AllocBlock(&segment, &paragraphs)) {
            if (paragraphs == 0) break;
            if (!DOS_AllocBlock(&segment, &paragraphs)) break;
        }
        total += paragraphs;
        ++blocks;
        if (paragraphs > biggest) biggest = paragraphs;
    }
    if (!saved_link) DOS_LinkUpperChain(0);
    if (blocks)
        Print(MSG_Lookup("PROGRAM_MEM_UPPER"), static_cast<int>(total / PARAGRAPHS_PER_KB), static_cast<int>(blocks),
              biggest / PARAGRAPHS_PER_KB);
}

void MEM::ReportExtendedMemory() {
    GuestRegsSaved saved;
    SetAX(0x4300);
    CALLBACK_RunRealInt(0x2f);
    if (AL() != 0x80) return;
    SetAX(0x4310);
    CALLBACK_RunRealInt(0x2f);
    const uint16_t entry_segment = Seg(SEG_ES), entry_offset = BX();
    SetAH(0x08);
    CALLBACK_RunRealFarCall(entry_segment, entry_offset);
    if (BL() == 0) Print(MSG_Lookup("PROGRAM_MEM_EXTEND"), DX());
}

void MEM::ReportExpandedMemory() {
    uint16_t handle = 0;
    if (!DOS_OpenPath("EMMXXXX0", 0, &handle)) return;
    DOS_CloseHandle(handle);
    GuestRegsSaved saved;
    SetAH(0x42);
    CALLBACK_RunRealInt(0x67);
    Print(MSG_Lookup("PROGRAM_MEM_EXPAND"), BX() * 16);
}

// ---- LOADFIX -----------------------------------------------------------------------------------

class LOADFIX final : public Program {
public:
    void Execute() override;
};

// The decimal number at the start of text; 0 when there is none. Saturates instead of wrapping,
// so a long number stays too large.
uint32_t LeadingNumber(const std::string& text) {
    uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > 0xffffff) n = 0xffffff;
    }
    return n;
}

void LOADFIX::Execute() {
    UseLongCommandLine();
    uint32_t kb = LOADFIX_DEFAULT_KB;
    unsigned name_arg = 1;
    std::string first;
    if (cmd->ArgAt(1, first) && !first.empty() && first[0] == '-') {
        const char option = first.size() > 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(first[1]))) : 0;
        if (option == 'D' || option == 'F') {
            DOS_FreeOwnerBlocks(LOADFIX_OWNER);
            Print(MSG_Lookup("PROGRAM_LOADFIX_DEALLOCALL"));
            return;
        }
        if (const uint32_t n = LeadingNumber(first.substr(1))) kb = n;
        name_arg = 2;
    }

    // A size whose paragraph count does not fit in 16 bits is more than DOS can give.
    const uint32_t paragraphs = kb * PARAGRAPHS_PER_KB;
    uint16_t segment = 0, got = static_cast<uint16_t>(paragraphs);
    if (paragraphs > 0xffff || !DOS_AllocBlock(&segment, &got)) {
        Print(MSG_Lookup("PROGRAM_LOADFIX_ERROR"), static_cast<int>(kb));
        return;
    }
    MEMORY_WriteWord(Phys(static_cast<uint16_t>(segment - 1), 1), LOADFIX_OWNER);
    Print(MSG_Lookup("PROGRAM_LOADFIX_ALLOC"), static_cast<int>(kb));

    std::string name;
    if (!cmd->ArgAt(name_arg, name)) return;   // the block stays until LOADFIX -D
    if (name.size() > LOADFIX_NAME_MAX) name.resize(LOADFIX_NAME_MAX);
    std::string args, word;
    for (unsigned i = name_arg + 1; cmd->ArgAt(i, word); ++i) {
        if (args.size() + word.size() + 1 > LOADFIX_ARGS_MAX) break;
        args += word;
        args += ' ';
    }
    {
        // A batch file runs to its end here, as under COMMAND /C: the shell goes with LOADFIX.
        DOS_Shell shell;
        shell.RunProgram(name.c_str(), args.c_str());
        shell.RunBatchToEnd();
        while (shell.batch) delete shell.batch;
    }
    DOS_FreeBlock(segment);
    Print(MSG_Lookup("PROGRAM_LOADFIX_DEALLOC"), static_cast<int>(kb));
}

// ---- RESCAN ------------------------------------------------------------------------------------

class RESCAN final : public Program {
public:
    void Execute() override;
};

void RESCAN::Execute() {
    const uint8_t drive = DOS_CurrentDrive();
    if (drive >= DOS_DRIVES || !DriveTable[drive]) return;
    DriveTable[drive]->FlushCache();
    Print(MSG_Lookup("PROGRAM_RESCAN_SUCCESS"));
}

// ---- INTRO -------------------------------------------------------------------------------------

class INTRO final : public Program {
public:
    void Execute() override;

private:
    void ShowMount();
    void Pause();
};

void INTRO::ShowMount() {
    Print("\033[2J");
    Print(MSG_Lookup("PROGRAM_INTRO_MOUNT_START"));
    Print(MSG_Lookup("PROGRAM_INTRO_MOUNT_OTHER"));
    Print(MSG_Lookup("PROGRAM_INTRO_MOUNT_END"));
}

// One byte of standard input; the end of a redirected input counts as a key.
void INTRO::Pause() {
    uint8_t c = 0;
    uint16_t n = 1;
    DOS_ReadHandle(0, &c, &n);
}

void INTRO::Execute() {
    // Only for the first shell's own use: a program or a second shell that runs INTRO is not
    // greeted by a beginner's guide.
    const ProgramSegmentPrefix parent(psp.Parent());
    if (parent.Segment() != parent.Parent()) return;

    if (cmd->HasSwitch("cdrom", false)) {
        Print(MSG_Lookup("PROGRAM_INTRO_CDROM"));
        return;
    }
    if (cmd->HasSwitch("mount", false)) {
        ShowMount();
        return;
    }
    if (cmd->HasSwitch("special", false)) {
        Print(MSG_Lookup("PROGRAM_INTRO_SPECIAL"));
        return;
    }
    Print(MSG_Lookup("PROGRAM_INTRO"));
    Pause();
    Print(MSG_Lookup("PROGRAM_INTRO_MOUNT_START"));
    Print(MSG_Lookup("PROGRAM_INTRO_MOUNT_OTHER"));
    Print(MSG_Lookup("PROGRAM_INTRO_MOUNT_END"));
    Pause();
    Print(MSG_Lookup("PROGRAM_INTRO_CDROM"));
    Pause();
    Print(MSG_Lookup("PROGRAM_INTRO_SPECIAL"));
}

}  // namespace

void MEM_Make(Program** out) { *out = new MEM; }
void LOADFIX_Make(Program** out) { *out = new LOADFIX; }
void RESCAN_Make(Program** out) { *out = new RESCAN; }
void INTRO_Make(Program** out) { *out = new INTRO; }
