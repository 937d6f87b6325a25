// The built-in program framework: the "internal program" callback, the 20-byte images on Z:,
// and the Program base with its command line, output and environment operations.
#include "machine/programs.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_virtual.h"
#include "machine/callback.h"
#include "machine/config_program.h"
#include "machine/host.h"
#include "processor/cpu.h"

uint32_t PROGRAMS_CallbackNumber = 0;
std::string PROGRAMS_LongCommandLine;

namespace {

// MOV SP,0400h; MOV BX,0040h; MOV AH,4Ah; INT 21h (keep 1 KB); the escape and its number;
// MOV AX,4C00h; INT 21h; then the maker index as data.
constexpr std::array<uint8_t, PROGRAMS_IMAGE_SIZE> kComImage = {
    0xBC, 0x00, 0x04, 0xBB, 0x40, 0x00, 0xB4, 0x4A, 0xCD, 0x21,
    0xFE, 0x38, 0x00, 0x00, 0xB8, 0x00, 0x4C, 0xCD, 0x21, 0x00,
};
constexpr size_t kImageNumberAt = 0x0C;
constexpr size_t kImageIndexAt = 0x13;

constexpr uint32_t kPspTail = 0x80;
constexpr uint32_t kTailMax = 126;
constexpr uint32_t kLongLineThreshold = 100;   // joined arguments longer than this may be cut
constexpr size_t kPrintBuffer = 2048;
constexpr size_t kPrintMax = 2046;
constexpr size_t kEnvStringMax = 1023;
constexpr size_t kEnvPathMax = 255;
constexpr uint32_t kEnvScanMax = 0x8000;   // DOS environments are at most 32 KB

struct ProgramFile {
    std::string name;
    std::array<uint8_t, PROGRAMS_IMAGE_SIZE> image;
};

// The drive keeps pointers to names and images, so entries never move (deque appends).
std::vector<ProgramMaker> makers;
std::deque<ProgramFile> files;

uint32_t Linear(uint16_t segment, uint32_t offset) { return (static_cast<uint32_t>(segment) << 4) + offset; }

// A zero-ended string of guest memory: its text (cut to max) and its full length, found within
// limit bytes; found is false when no zero lies within them.
struct GuestString {
    std::string text;
    uint32_t length = 0;
    bool found = false;
};

GuestString ReadGuestString(uint32_t address, size_t max, uint32_t limit) {
    GuestString s;
    for (uint32_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>(MEMORY_ReadByte(address + i));
        if (c == 0) {
            s.length = i;
            s.found = true;
            return s;
        }
        if (s.text.size() < max) s.text.push_back(c);
    }
    s.length = limit;
    return s;
}

// The environment block: its strings, where the empty string that ends them lies, and the
// string count word and program path that follow it.
struct EnvBlock {
    std::vector<std::string> strings;
    bool terminated = false;
    uint32_t end = 0;   // offset of the zero byte of the empty string
    uint16_t count = 0;
    std::string path;
    uint32_t path_length = 0;
};

EnvBlock ReadEnvBlock(uint16_t segment) {
    EnvBlock env;
    if (segment == 0) return env;
    const uint32_t base = Linear(segment, 0);
    uint32_t pos = 0;
    while (pos < kEnvScanMax) {
        const GuestString s = ReadGuestString(base + pos, kEnvStringMax, kEnvScanMax - pos);
        if (!s.found) return env;
        if (s.length == 0) {
            env.terminated = true;
            env.end = pos;
            env.count = MEMORY_ReadWord(base + pos + 1);
            const GuestString path = ReadGuestString(base + pos + 3, kEnvPathMax, kEnvPathMax + 1);
            env.path = path.text;
            env.path_length = path.length;
            return env;
        }
        env.strings.push_back(s.text);
        pos += s.length + 1;
    }
    return env;
}

// Bytes the environment may take: its memory block's size when a memory control block stands
// in front of it, else no more than it takes now.
uint32_t EnvCapacity(uint16_t segment, const EnvBlock& env) {
    constexpr uint8_t kMcbLink = 'M', kMcbLast = 'Z';
    const uint32_t mcb = Linear(static_cast<uint16_t>(segment - 1), 0);
    const uint8_t kind = MEMORY_ReadByte(mcb);
    if (kind == kMcbLink || kind == kMcbLast) return static_cast<uint32_t>(MEMORY_ReadWord(mcb + 3)) << 4;
    if (!env.terminated) return 0;
    return env.end + 3 + (env.count ? env.path_length + 1 : 1);
}

// Name part (before the first '=') equal to name, ignoring case.
bool IsEntryOf(const std::string& entry, const char* name) {
    const size_t n = std::strlen(name);
    return entry.size() > n && entry[n] == '=' && strncasecmp(entry.c_str(), name, n) == 0;
}

}  // namespace

// ---- the framework --------------------------------------------------------------------------

void PROGRAMS_Create(Section*) {
    PROGRAMS_CallbackNumber = CALLBACK_AllocateSlot();
    CALLBACK_Install(PROGRAMS_CallbackNumber, &PROGRAMS_RunInternal, STUB_FAR_RET, "internal program");
    PROGRAMS_MakeFile("CONFIG.COM", &PROGRAMS_MakeCONFIG);
    CONFIG_RegisterMessages();
}

void PROGRAMS_MakeFile(const char* name, ProgramMaker maker) {
    const size_t n = makers.size();
    if (n >= PROGRAMS_MAX) FatalExit("PROGRAMS_MakeFile program size too large (%d)", static_cast<int>(n));
    makers.push_back(maker);
    ProgramFile& file = files.emplace_back(ProgramFile{name ? name : "", kComImage});
    file.image[kImageNumberAt] = static_cast<uint8_t>(PROGRAMS_CallbackNumber & 0xFF);
    file.image[kImageNumberAt + 1] = static_cast<uint8_t>(PROGRAMS_CallbackNumber >> 8);
    file.image[kImageIndexAt] = static_cast<uint8_t>(n);
    VDRIVE_AddFile(file.name.c_str(), file.image.data(), PROGRAMS_IMAGE_SIZE);
}

const uint8_t* PROGRAMS_FileImage(const char* name) {
    for (const ProgramFile& f : files)
        if (f.name == name) return f.image.data();
    return nullptr;
}

uintptr_t PROGRAMS_RunInternal() {
    const uint16_t psp = DOS_CurrentPsp();
    const uint8_t index = MEMORY_ReadByte(Linear(psp, 0x100 + kImageIndexAt));
    if (index >= makers.size()) FatalExit("something is messing with the memory");
    Program* made = nullptr;
    makers[index](&made);
    if (!made) return 0;
    uint8_t code = 0;
    {
        const std::unique_ptr<Program> program(made);
        program->Execute();
        code = program->exit_code;
    }
    // The image ends with MOV AX,4C00h; a program that failed ends with its own code instead.
    const uint32_t next = guest_segs.base[SEG_CS] + (guest_regs.eip & 0xFFFF);
    if (code != 0 && MEMORY_ReadByte(next) == 0xB8) {
        guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | 0x4C00u | code;
        guest_regs.eip = (guest_regs.eip + 3) & 0xFFFF;
    }
    return 0;
}

void PROGRAMS_ResetProcessState() {
    makers.clear();
    files.clear();
    PROGRAMS_CallbackNumber = 0;
    PROGRAMS_LongCommandLine.clear();
}

// ---- Program --------------------------------------------------------------------------------

Program::Program() : psp(DOS_CurrentPsp()) {
    const EnvBlock env = ReadEnvBlock(psp.Environment());
    const uint32_t tail = Linear(psp.Segment(), kPspTail);
    uint32_t length = MEMORY_ReadByte(tail);
    if (length > kTailMax) length = kTailMax;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(MEMORY_ReadByte(tail + 1 + i));
        if (c == 0) break;
        tail_.push_back(c);
    }
    cmd = std::make_unique<CmdArgs>(env.terminated ? env.path.c_str() : "", tail_.c_str());
}

Program::~Program() = default;

void Program::UseLongCommandLine() {
    std::string joined;
    cmd->AllJoined(joined);
    // The text is the shell's for the last program it started; a program that a guest program
    // started later must not take it (its tail would differ).
    if (joined.size() > kLongLineThreshold && PROGRAMS_LongCommandLine.compare(0, kTailMax, tail_) == 0) {
        cmd = std::make_unique<CmdArgs>(cmd->Name().c_str(), PROGRAMS_LongCommandLine.c_str());
    }
    PROGRAMS_LongCommandLine.clear();
}

void Program::WriteOut(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        uint16_t one = 1;
        if (c == '\n' && i > 0 && text[i - 1] != '\r') {
            uint8_t cr = '\r';
            DOS_WriteHandle(1, &cr, &one);
            one = 1;
        }
        DOS_WriteHandle(1, &c, &one);
    }
}

void Program::Print(const char* format, ...) {
    char buffer[kPrintBuffer];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (written <= 0) return;
    WriteOut(buffer, std::min(static_cast<size_t>(written), kPrintMax));
}

void Program::PrintRaw(const char* text) {
    if (text) WriteOut(text, std::strlen(text));
}

bool Program::GetEnvVar(const char* name, std::string& out) const {
    out.clear();
    if (!name || !*name) return false;
    for (const std::string& s : ReadEnvBlock(psp.Environment()).strings) {
        const size_t eq = s.find('=');
        if (eq == std::string::npos) continue;
        if (eq == std::strlen(name) && strncasecmp(s.c_str(), name, eq) == 0) {
            out = s;
            return true;
        }
    }
    return false;
}

bool Program::GetEnvAt(unsigned index, std::string& out) const {
    const EnvBlock env = ReadEnvBlock(psp.Environment());
    if (index >= env.strings.size()) return false;
    out = env.strings[index];
    return true;
}

unsigned Program::EnvCount() const { return static_cast<unsigned>(ReadEnvBlock(psp.Environment()).strings.size()); }

bool Program::SetEnvVar(const char* name, const char* value) {
    const uint16_t segment = psp.Environment();
    if (!name || !*name || !value || segment == 0) return false;
    if (std::strlen(name) + 1 + std::strlen(value) > kEnvStringMax) return false;
    const EnvBlock env = ReadEnvBlock(segment);
    if (!env.terminated) return false;   // no block we could rewrite safely

    // The new block is built whole first, so that a refusal leaves the old one as it was.
    std::vector<uint8_t> block;
    auto append = [&block](const std::string& s) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    };
    for (const std::string& s : env.strings)
        if (s.find('=') != std::string::npos && !IsEntryOf(s, name)) append(s);
    if (*value) {
        std::string entry = name;
        ToUpperInPlace(entry);
        append(entry + "=" + value);
    }
    block.push_back(0);
    // The string count and the program's path follow the strings; they stay.
    block.push_back(static_cast<uint8_t>(env.count & 0xFF));
    block.push_back(static_cast<uint8_t>(env.count >> 8));
    if (env.count) append(env.path);
    else block.push_back(0);

    if (block.size() > EnvCapacity(segment, env)) return false;
    MEMORY_CopyFromHost(Linear(segment, 0), block.data(), block.size());
    return true;
}
