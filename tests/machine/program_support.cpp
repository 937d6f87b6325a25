/*
 * Runs a built-in program file as a guest DOS process, with INT 21h answered by a small handler.
 * The constructor builds the machine, hooks that handler and lays out a PSP, an environment and a
 * command tail in guest memory. Run then loads the program's image, sets the registers and drives
 * the machine until the handler sees the program end. The exit code travels back through a
 * file-level variable, the printed text through a global string.
 */
#include "machine/program_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "chipset/memory.h"
#include "machine/placeholders.h"
#include "machine/programs.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

namespace {

constexpr uintptr_t kEnded = 0x4C;
int return_code = -1;

// For example, 1000h:0100h gives 10000h + 100h = 10100h.
uint32_t Linear(uint16_t segment, uint32_t offset) { return (static_cast<uint32_t>(segment) << 4) + offset; }

uintptr_t Int21StandIn() {
    switch ((guest_regs.eax >> 8) & 0xFF) {
    case 0x4A:   // the block may shrink to what the program asks
        // INT pushed the flags and IRET restores them, so the carry that reports success must be
        // cleared in the stacked copy.
        CALLBACK_SetStackedCF(false);
        return 0;
    case 0x4C:
        return_code = static_cast<int>(guest_regs.eax & 0xFF);
        return kEnded;
    default:
        ADD_FAILURE() << "unexpected INT 21h AH=" << std::hex << ((guest_regs.eax >> 8) & 0xFF);
        return kEnded;
    }
}

}  // namespace

GuestProcess::GuestProcess(const std::string& config_text) : machine_(MACHINE_Build(config_text)) {
    dos_.Install(&Int21StandIn, STUB_INT_RET, "test DOS");
    dos_.HookRealVector(0x21);
    MEMORY_WriteWord(DOS_CURRENT_PSP_ADDRESS, PSP_SEGMENT);
    const uint32_t psp = Linear(PSP_SEGMENT, 0);
    MEMORY_WriteWord(psp, 0x20CD);
    MEMORY_WriteWord(psp + 0x2C, ENV_SEGMENT);
    SetEnvironment({"PATH=Z:\\", "COMSPEC=Z:\\COMMAND.COM"}, "Z:\\PROBE.COM", 0x20);
    SetTail("");
    ClearOutput();
}

GuestProcess::~GuestProcess() {
    RootShell = nullptr;
    ClearOutput();
}

void GuestProcess::SetEnvironment(const std::vector<std::string>& strings, const std::string& path,
                                  uint16_t paragraphs) {
    const uint32_t mcb = Linear(ENV_MCB_SEGMENT, 0);
    // Clearing the header first means that a call with 0 paragraphs leaves no 'M' signature from
    // an earlier one.
    for (uint32_t i = 0; i < 16; ++i) MEMORY_WriteByte(mcb + i, 0);
    if (paragraphs) {
        MEMORY_WriteByte(mcb, 'M');
        MEMORY_WriteWord(mcb + 1, PSP_SEGMENT);
        MEMORY_WriteWord(mcb + 3, paragraphs);
    }
    std::vector<uint8_t> block;
    for (const std::string& s : strings) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    }
    // An empty string ends the list; the word 1 after it, low byte first, precedes the program
    // path.
    block.push_back(0);
    block.push_back(1);
    block.push_back(0);
    block.insert(block.end(), path.begin(), path.end());
    block.push_back(0);
    // What lies after the block shows whether a write went past it.
    block.resize(std::max<size_t>(block.size(), paragraphs * 16u) + 64, 0xEE);
    // With 20h paragraphs and short strings this copies 512 + 64 = 576 bytes.
    MEMORY_CopyFromHost(Linear(ENV_SEGMENT, 0), block.data(), block.size());
}

void GuestProcess::SetTail(const std::string& text, int length_byte) {
    const uint32_t tail = Linear(PSP_SEGMENT, 0x80);
    // A negative length_byte stands for the text's own length; another value lets a test store a
    // length that disagrees with the text.
    MEMORY_WriteByte(tail, length_byte < 0 ? static_cast<uint8_t>(text.size()) : static_cast<uint8_t>(length_byte));
    std::string bytes = text.substr(0, 127);
    bytes.push_back('\r');
    MEMORY_CopyFromHost(tail + 1, bytes.data(), bytes.size());
}

std::vector<uint8_t> GuestProcess::EnvironmentBytes(size_t count) const {
    std::vector<uint8_t> bytes(count);
    MEMORY_CopyToHost(Linear(ENV_SEGMENT, 0), bytes.data(), count);
    return bytes;
}

int GuestProcess::Run(const char* file, const std::string& tail) {
    const uint8_t* image = PROGRAMS_FileImage(file);
    EXPECT_NE(image, nullptr) << file;
    if (!image) return -1;
    MEMORY_CopyFromHost(Linear(PSP_SEGMENT, 0x100), image, PROGRAMS_IMAGE_SIZE);
    SetTail(tail);
    for (const SegIndex s : {SEG_DS, SEG_ES, SEG_SS}) CPU_SetSegGeneral(s, PSP_SEGMENT);
    guest_regs.esp = 0xFFFE;
    guest_regs.flags = 0x2;   // no interrupt: nothing here serves the timer
    CPU_FarJump(false, PSP_SEGMENT, 0x100, 0);
    // Reset so that a run that does not reach 4Ch cannot return the code of an earlier run.
    return_code = -1;
    MACHINE_Run();
    return return_code;
}

const std::string& GuestProcess::Output() const { return DOS_PlaceholderHandleOutput; }
void GuestProcess::ClearOutput() { DOS_PlaceholderHandleOutput.clear(); }
