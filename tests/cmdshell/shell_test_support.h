// A shell on the kernel tests' machine: its PSP has an environment block, handle 1 is captured,
// drive C: is a memory drive, and keys go into the BIOS keyboard buffer (those that do not fit
// follow through the stand-in keyboard service).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bios/bios_keyboard.h"
#include "chipset/memory.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/kernel_support.h"
#include "machine/program_support.h"

namespace shell_test {

inline constexpr uint16_t kEnvMcb = 0x0800;
inline constexpr uint16_t kEnvSegment = kEnvMcb + 1;
inline constexpr uint16_t kEnvParagraphs = 0x100;   // 4 KB

inline uint16_t Key(char c) { return static_cast<uint16_t>(0x2000 | static_cast<uint8_t>(c)); }
inline uint16_t Ext(uint8_t scan) { return static_cast<uint16_t>(scan << 8); }
inline constexpr uint16_t kEnter = 0x1C0D, kBack = 0x0E08, kTab = 0x0F09, kEsc = 0x011B;
inline const uint16_t kF3 = Ext(0x3D), kHome = Ext(0x47), kUp = Ext(0x48), kLeft = Ext(0x4B),
                      kRight = Ext(0x4D), kEnd = Ext(0x4F), kDown = Ext(0x50), kDel = Ext(0x53);

inline std::vector<uint16_t> Text(const std::string& s) {
    std::vector<uint16_t> keys;
    for (char c : s) keys.push_back(Key(c));
    return keys;
}

class ShellTest : public testing::Test {
protected:
    void SetUp() override {
        // The environment block with a memory control block, and a guard after it.
        const uint32_t mcb = static_cast<uint32_t>(kEnvMcb) << 4;
        MEMORY_WriteByte(mcb, 'M');
        MEMORY_WriteWord(mcb + 1, DosFixture::PSP_SEGMENT);
        MEMORY_WriteWord(mcb + 3, kEnvParagraphs);
        std::string block = std::string("PATH=Z:\\") + '\0' + "COMSPEC=Z:\\COMMAND.COM" + '\0' + '\0';
        block += std::string("\x01\x00", 2) + "Z:\\COMMAND.COM" + '\0';
        block.resize(kEnvParagraphs * 16u + 64, '\xEE');
        MEMORY_CopyFromHost(static_cast<uint32_t>(kEnvSegment) << 4, block.data(), block.size());
        ProgramSegmentPrefix psp(DosFixture::PSP_SEGMENT);
        psp.SetEnvironment(kEnvSegment);
        // Standard output into the test.
        auto* output = new program_support::CapturedOutput;
        output->IncRef();
        delete FileTable[program_support::kOutputEntry];
        FileTable[program_support::kOutputEntry] = output;
        psp.SetFileHandle(1, program_support::kOutputEntry);
        program_support::handle_output.clear();
        SHELL_RegisterMessages();
        drive = kernel.Mount(2);
        ASSERT_TRUE(DOS_SwitchDrive(2));
        shell = std::make_unique<DOS_Shell>();
    }
    void TearDown() override {
        shell.reset();
        program_support::handle_output.clear();
    }

    void Type(const std::vector<uint16_t>& keys) {
        for (uint16_t k : keys) {
            if (!BIOS_PushKeyWord(k)) kernel.keys.push_back(k);
        }
    }
    std::string Edit(const std::vector<uint16_t>& keys) {
        Type(keys);
        char line[SHELL_LINE_SIZE];
        std::memset(line, 0x55, sizeof(line));
        shell->EditLine(line);
        EXPECT_TRUE(kernel.keys.empty()) << "keys left unread";
        EXPECT_EQ(MEMORY_ReadWord(0x41a), MEMORY_ReadWord(0x41c)) << "keys left in the BIOS buffer";
        return line;
    }
    // A file on C: as the shell's input: every byte of it is a key.
    void InputFromFile(const std::string& bytes) {
        drive->files["KEYS.TXT"].data = bytes;
        uint16_t handle = 0;
        ASSERT_TRUE(DOS_OpenPath("C:\\KEYS.TXT", 0, &handle));
        shell->input_handle = handle;
    }
    uint32_t InputPosition() {
        uint32_t pos = 0;
        EXPECT_TRUE(DOS_SeekHandle(shell->input_handle, &pos, 1));
        return pos;
    }
    // Runs one command line as the shell does.
    std::string Run(const std::string& text) {
        program_support::handle_output.clear();
        char line[SHELL_LINE_SIZE] = {};
        std::strncpy(line, text.c_str(), sizeof(line) - 1);
        shell->ProcessLine(line);
        return program_support::handle_output;
    }
    std::string Env(const char* name) {
        std::string out;
        return shell->GetEnvVar(name, out) ? out : "<unset>";
    }
    std::string Output() const { return program_support::handle_output; }

    KernelFixture kernel;
    MemoryDrive* drive = nullptr;
    std::unique_ptr<DOS_Shell> shell;
};

}  // namespace shell_test
