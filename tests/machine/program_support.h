// A guest DOS process for the built-in program tests: a PSP with its command tail and an
// environment in its own memory block, and a stand-in for the two INT 21h services that a
// program file's code calls (4Ah resize, 4Ch end), so that a program file runs as the guest
// runs it: its 20 bytes loaded at PSP:0100h, entered at 0100h, ended with its return code.
#pragma once
// Header-only, so that the tests of the framework and of the DOS programs share it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"
#include "machine/builder.h"
#include "machine/callback.h"
#include "machine/programs.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

class GuestProcess {
public:
    static constexpr uint16_t PSP_SEGMENT = 0x1000;
    static constexpr uint16_t ENV_MCB_SEGMENT = 0x0800;
    static constexpr uint16_t ENV_SEGMENT = ENV_MCB_SEGMENT + 1;

    explicit GuestProcess(const std::string& config_text = "");
    ~GuestProcess();

    // The environment strings and the program path after them, in a block of that many
    // paragraphs (0: no memory control block in front of it).
    void SetEnvironment(const std::vector<std::string>& strings, const std::string& path,
                        uint16_t paragraphs);
    // Writes the command tail: the length byte (as given), the text and a carriage return.
    void SetTail(const std::string& text, int length_byte = -1);
    std::vector<uint8_t> EnvironmentBytes(size_t count) const;

    // Runs the program file of that name with the tail; the return code of its INT 21h 4Ch, or
    // -1 when it did not end. What it printed is in Output().
    int Run(const char* file, const std::string& tail);
    const std::string& Output() const;
    void ClearOutput();

    MachineBuilder& machine() { return *machine_; }

private:
    std::unique_ptr<MachineBuilder> machine_;
    CallbackHook dos_;
};

namespace program_support {

inline constexpr uintptr_t kEnded = 0x4C;
inline int return_code = -1;
inline std::string handle_output;

// Standard output of the test's process: what the program writes through handle 1.
class CapturedOutput final : public DOS_File {
public:
    CapturedOutput() {
        open = true;
        SetName("CAPTURE");
    }
    bool Write(const uint8_t* data, uint16_t* size) override {
        handle_output.append(reinterpret_cast<const char*>(data), *size);
        return true;
    }
    bool Close() override { return true; }
    uint16_t DeviceInfo() override { return 0x80c2; }
};
inline constexpr unsigned kOutputEntry = DOS_FILES - 1;

inline uint32_t Linear(uint16_t segment, uint32_t offset) { return (static_cast<uint32_t>(segment) << 4) + offset; }

inline uintptr_t Int21StandIn() {
    switch ((guest_regs.eax >> 8) & 0xFF) {
    case 0x4A:   // the block may shrink to what the program asks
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

}  // namespace program_support

using namespace program_support;   // the definitions below use its helpers

inline GuestProcess::GuestProcess(const std::string& config_text) : machine_(MACHINE_Build(config_text)) {
    dos_.Install(&Int21StandIn, STUB_INT_RET, "test DOS");
    dos_.HookRealVector(0x21);
    ProgramSegmentPrefix psp(PSP_SEGMENT);
    psp.MakeNew(0x1000);
    psp.SetEnvironment(ENV_SEGMENT);
    DOS_SetCurrentPsp(PSP_SEGMENT);
    auto* output = new CapturedOutput;
    output->IncRef();
    delete FileTable[kOutputEntry];
    FileTable[kOutputEntry] = output;   // the file table owns it
    psp.SetFileHandle(1, kOutputEntry);
    SetEnvironment({"PATH=Z:\\", "COMSPEC=Z:\\COMMAND.COM"}, "Z:\\PROBE.COM", 0x20);
    SetTail("");
    ClearOutput();
}

inline GuestProcess::~GuestProcess() {
    RootShell = nullptr;
    ClearOutput();
}

inline void GuestProcess::SetEnvironment(const std::vector<std::string>& strings, const std::string& path,
                                  uint16_t paragraphs) {
    const uint32_t mcb = Linear(ENV_MCB_SEGMENT, 0);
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
    block.push_back(0);
    block.push_back(1);
    block.push_back(0);
    block.insert(block.end(), path.begin(), path.end());
    block.push_back(0);
    // What lies after the block shows whether a write went past it.
    block.resize(std::max<size_t>(block.size(), paragraphs * 16u) + 64, 0xEE);
    MEMORY_CopyFromHost(Linear(ENV_SEGMENT, 0), block.data(), block.size());
}

inline void GuestProcess::SetTail(const std::string& text, int length_byte) {
    const uint32_t tail = Linear(PSP_SEGMENT, 0x80);
    MEMORY_WriteByte(tail, length_byte < 0 ? static_cast<uint8_t>(text.size()) : static_cast<uint8_t>(length_byte));
    std::string bytes = text.substr(0, 127);
    bytes.push_back('\r');
    MEMORY_CopyFromHost(tail + 1, bytes.data(), bytes.size());
}

inline std::vector<uint8_t> GuestProcess::EnvironmentBytes(size_t count) const {
    std::vector<uint8_t> bytes(count);
    MEMORY_CopyToHost(Linear(ENV_SEGMENT, 0), bytes.data(), count);
    return bytes;
}

inline int GuestProcess::Run(const char* file, const std::string& tail) {
    const uint8_t* image = PROGRAMS_FileImage(file);
    EXPECT_NE(image, nullptr) << file;
    if (!image) return -1;
    MEMORY_CopyFromHost(Linear(PSP_SEGMENT, 0x100), image, PROGRAMS_IMAGE_SIZE);
    SetTail(tail);
    for (const SegIndex s : {SEG_DS, SEG_ES, SEG_SS}) CPU_SetSegGeneral(s, PSP_SEGMENT);
    guest_regs.esp = 0xFFFE;
    guest_regs.flags = 0x2;   // no interrupt: nothing here serves the timer
    CPU_FarJump(false, PSP_SEGMENT, 0x100, 0);
    return_code = -1;
    MACHINE_Run();
    return return_code;
}

inline const std::string& GuestProcess::Output() const { return handle_output; }
inline void GuestProcess::ClearOutput() { handle_output.clear(); }

