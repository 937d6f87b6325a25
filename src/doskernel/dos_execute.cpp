// EXEC, program end and the PSP services. The parent's registers are saved on its own stack
// (DOS_SaveRegisters) and that stack in its PSP, so a program's end finds the frame of the
// INT 21h call that started it and returns there through the stub's IRET.
#include "doskernel/dos_execute.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_psp.h"
#include "doskernel/dos_regs.h"
#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"

using namespace dosk;

// Loads a COM or MZ image into guest memory, starts it, and later returns the machine to the
// program that asked for it. DOS_ExecProgram reads the header, allocates an environment and a
// program block, copies and relocates the image, builds the PSP and points the guest registers at
// the entry. DOS_EndProgram goes the other way through the parent's stored stack pointer and the
// nine words of DOS_SaveRegisters, so both must agree on that layout. Both switch the current PSP,
// which the name and handle-table functions go by. The PSP services near the end build or alter a
// PSP without starting anything.
const char* DOS_RunningProgramName = "VELMOR";

namespace {

constexpr uint8_t MODE_LOAD_RUN = 0, MODE_LOAD = 1, MODE_OVERLAY = 3;
constexpr uint16_t STRATEGY_FIT_MASK = 0x3f, STRATEGY_UPPER_ONLY = 0x40, STRATEGY_UPPER_FIRST = 0x80;
constexpr uint16_t ERR_ENVIRONMENT = 10, ERR_FORMAT = 11, ERR_MEMORY = 8, ERR_ACCESS = 5, ERR_NOT_FOUND = 2;
constexpr uint32_t HEADER_BYTES = 28;
constexpr uint32_t ENV_LIMIT = 32768 - 83;
// The environment copy is followed by the word 0001h and the program's true name with its zero.
constexpr uint32_t ENV_TRAILER = 2 + (DOS_PATHLENGTH + 3);
// With the 100h bytes of PSP in front, the largest image ends at offset FFFEh, inside one segment.
// Bytes of a longer file are not read.
constexpr uint16_t COM_MAX_BYTES = 0xfeff;
constexpr uint32_t PCJR_COM_PROBE = 0x1800, SMALL_COM_PROBE = 0xf800;
constexpr uint32_t IMAGE_PIECE = 0x8000;
constexpr uint16_t PSP_PARAGRAPHS = 0x10;
constexpr uint16_t RESUME_FLAGS = 0x0202;   // IF and the reserved bit: the parent resumes clean

// Eight characters and a terminator. DOS_RunningProgramName points into this buffer after the
// first refresh, so the text changes under anyone holding the pointer.
char program_name[9] = "VELMOR";

// The offset is 32 bits wide and does not wrap at 64 KB, which lets the image loader run through
// an image larger than a segment.
uint32_t Lin(uint16_t seg, uint32_t off) { return (static_cast<uint32_t>(seg) << 4) + off; }

// The open program file, closed on every way out.
class ProgramFile {
public:
    ~ProgramFile() {
        if (open_) DOS_CloseHandle(handle_);
    }
    bool Open(const char* name) {
        open_ = DOS_OpenPath(name, 0, &handle_);
        return open_;
    }
    // The seek gets the address of the by-value parameter, so whatever position it writes back
    // stays out of the caller's variable.
    bool Seek(uint32_t position) { return DOS_SeekHandle(handle_, &position, 0); }
    // Bytes read; false when the read failed.
    bool Read(uint8_t* data, uint32_t count, uint32_t* got) {
        *got = 0;
        while (count) {
            // The handle read takes a 16-bit count, so a request of 10000h bytes goes out as two
            // reads of 8000h.
            uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count, 0x8000));
            const uint16_t want = n;
            if (!DOS_ReadHandle(handle_, data + *got, &n)) return false;
            *got += n;
            count -= n;
            // A short read means the end of the file. It still counts as success, so callers
            // compare *got with what they asked for.
            if (n < want) break;
        }
        return true;
    }
    void Close() {
        if (open_) DOS_CloseHandle(handle_);
        // Clearing the flag keeps the destructor from closing the same handle number again, which
        // could by then belong to another file.
        open_ = false;
    }

private:
    uint16_t handle_ = 0;
    bool open_ = false;
};

uint16_t Clamp16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xffff)); }

bool Fail(uint16_t code) {
    // The false result also serves MakeEnvironment, where it converts to segment 0, its sign of
    // failure.
    DOS_SetErrorCode(code);
    return false;
}

// The name of a program's memory block: the file name without its path and extension,
// upper-cased, at most 8 characters, zero-filled.
void StoreProgramName(uint16_t psp, const char* name) {
    char stored[8] = {};
    unsigned n = 0;
    for (const char* p = name; *p; ++p) {
        if (*p == ':' || *p == '\\' || *p == '/') {
            // Each separator starts the name again, so only the last path part survives:
            // "C:\GAMES\play.exe" ends as "PLAY.EXE", and the loop below cuts it to "PLAY".
            n = 0;
            std::memset(stored, 0, sizeof(stored));
            continue;
        }
        if (n < 8) stored[n++] = static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    }
    for (unsigned i = 0; i < 8; ++i) {
        if (stored[i] == '.') {
            std::memset(stored + i, 0, 8 - i);
            break;
        }
    }
    // The name field is at offset 8 of the memory block's header, the paragraph just below the
    // PSP. A full 8-character name has no terminator there.
    MEMORY_CopyFromHost(Lin(static_cast<uint16_t>(psp - 1), 8), stored, 8);
}

void SetOwner(uint16_t block_segment, uint16_t owner) {
    // A block's header is the paragraph before its segment, with the owner in the word at offset 1
    // and the length in paragraphs in the word at offset 3.
    MEMORY_WriteWord(Lin(static_cast<uint16_t>(block_segment - 1), 1), owner);
}
uint16_t BlockSize(uint16_t block_segment) { return MEMORY_ReadWord(Lin(static_cast<uint16_t>(block_segment - 1), 3)); }

// The environment block of a new program: a copy of the source's strings, the word 0001h and
// the program's true name. 0 with the error stored when it cannot be made.
uint16_t MakeEnvironment(uint16_t source, const char* name) {
    uint32_t size = 0;
    if (source) {
        uint32_t i = 0;
        // The word is read at every byte offset, not every second one, so two zero bytes in a row
        // are found wherever they start. For "A=1" and its two zeros the loop stops at i = 3 and
        // size becomes 5, both zeros included.
        while (MEMORY_ReadWord(Lin(source, i)) != 0) {
            if (++i >= ENV_LIMIT) return Fail(ERR_ENVIRONMENT);
        }
        size = i + 2;
    }
    char true_name[DOS_PATHLENGTH + 3];
    if (!DOS_TrueName(name, true_name)) return 0;
    uint16_t segment = 0;
    // Rounded up to whole paragraphs, with room for the longest true name. Without a source, 6
    // paragraphs (96 bytes) take one zero byte, the word and the name.
    uint16_t paragraphs = source ? static_cast<uint16_t>((size + ENV_TRAILER + 15) / 16) : 6;
    if (!DOS_AllocBlock(&segment, &paragraphs)) return 0;
    uint32_t at = Lin(segment, 0);
    if (source) {
        MEMORY_CopyGuest(at, Lin(source, 0), size);
        at += size;
    } else {
        MEMORY_WriteByte(at++, 0);
    }
    MEMORY_WriteWord(at, 1);
    MEMORY_CopyFromHost(at + 2, true_name, std::strlen(true_name) + 1);
    return segment;
}

}  // namespace

// The fields are packed at fixed offsets, 22 bytes in all, so they are read one by one and not
// copied over the host struct, whose padding differs.
void ExecParameterBlock::Load(uint32_t linear) {
    environment = MEMORY_ReadWord(linear);
    command_tail = MEMORY_ReadDword(linear + 0x02);
    fcb1 = MEMORY_ReadDword(linear + 0x06);
    fcb2 = MEMORY_ReadDword(linear + 0x0a);
    initial_ss_sp = MEMORY_ReadDword(linear + 0x0e);
    initial_cs_ip = MEMORY_ReadDword(linear + 0x12);
}

void ExecParameterBlock::Save(uint32_t linear) const {
    MEMORY_WriteWord(linear, environment);
    MEMORY_WriteDword(linear + 0x02, command_tail);
    MEMORY_WriteDword(linear + 0x06, fcb1);
    MEMORY_WriteDword(linear + 0x0a, fcb2);
    MEMORY_WriteDword(linear + 0x0e, initial_ss_sp);
    MEMORY_WriteDword(linear + 0x12, initial_cs_ip);
}

void DOS_SaveRegisters() {
    // Only the low 16 bits of ESP move, and the frame is written after SP has dropped. AX ends up
    // at SP and ES at SP+16, the order in which DOS_EndProgram reads them back by index.
    guest_regs.esp = (guest_regs.esp & 0xffff0000u) | static_cast<uint16_t>(SP() - 18);
    const uint16_t values[9] = {AX(), CX(), DX(), BX(), SI(), DI(), static_cast<uint16_t>(guest_regs.ebp),
                                Seg(SEG_DS), Seg(SEG_ES)};
    for (unsigned i = 0; i < 9; ++i) MEMORY_WriteWord(SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 2 * i)), values[i]);
}

bool DOS_ExecProgram(const char* name, uint32_t block_pointer, uint8_t mode_in) {
    // Kept because mode 1 writes its results back into the same guest block.
    const uint32_t block_linear = RealToPhys(block_pointer);
    ExecParameterBlock block;
    block.Load(block_linear);
    // The top bit of the mode is ignored, so 80h acts like 0.
    const uint8_t mode = mode_in & 0x7f;
    if (mode != MODE_LOAD_RUN && mode != MODE_LOAD && mode != MODE_OVERLAY) return Fail(ERR_FORMAT);
    // A program started from host code runs in a nested run of the machine on the host's stack
    // (a shell that starts a shell, and so on); at the bound it is refused as if memory ran out.
    if (mode != MODE_OVERLAY && machine_run_depth >= machine_run_depth_limit) return Fail(ERR_MEMORY);

    ProgramFile file;
    if (!file.Open(name)) return Fail(ERR_NOT_FOUND);
    uint8_t raw[HEADER_BYTES] = {};
    uint32_t got = 0;
    // No code is set on this path, so the error left by the read is the one the caller sees.
    if (!file.Read(raw, HEADER_BYTES, &got)) return false;
    if (got == 0) return Fail(ERR_ACCESS);
    auto word = [&](unsigned at) { return static_cast<uint16_t>(raw[at] | raw[at + 1] << 8); };
    // The content decides, not the file's extension. A file shorter than 28 bytes loads as a .COM
    // image even when it begins with MZ.
    const bool exe = got == HEADER_BYTES && ((raw[0] == 'M' && raw[1] == 'Z') || (raw[0] == 'Z' && raw[1] == 'M'));
    ExeHeader head{};
    uint32_t image = 0;
    if (exe) {
        head = {word(0), word(2), word(4), word(6), word(8), word(0x0a), word(0x0c), word(0x0e),
                word(0x10), word(0x12), word(0x14), word(0x16), word(0x18)};
        // The size counts whole 512-byte pages and leaves the last page's byte count aside. With 3
        // pages and 32 header paragraphs it is 1536 - 512 = 1024 bytes. The load loop accepts a
        // file that ends earlier.
        const int32_t pages = head.pages & 0x7ff;
        const int32_t bytes = (pages ? pages * 512 : 512) - static_cast<int32_t>(head.header_paragraphs) * 16;
        // A header that claims more than the pages hold leaves no image to load.
        image = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }
    // 64 KB is also the largest single read below, 4000h relocation entries of 4 bytes. A bigger
    // batch there needs a bigger buffer.
    std::vector<uint8_t> buffer(0x10000);   // the load buffer

    uint16_t env = 0, psp = 0, load_seg = 0, reloc = 0, size = 0;
    if (mode == MODE_OVERLAY) {
        load_seg = block.LoadSegment();
        reloc = block.RelocationFactor();
    } else {
        // A zero environment word in the block means the child gets a copy of the parent's
        // environment.
        const uint16_t source = block.environment ? block.environment : ProgramSegmentPrefix(DOS_CurrentPsp()).Environment();
        env = MakeEnvironment(source, name);
        if (!env) return false;
        // Every failure from here gives the environment block back.
        auto fail_free_env = [&](uint16_t code) {
            // Code 0 keeps the error already stored. It is fetched before the free, so that
            // freeing the block cannot replace it.
            const uint16_t saved = code ? code : DOS_ErrorCode();
            DOS_FreeBlock(env);
            DOS_SetErrorCode(saved);
            return false;
        };
        // Asking for FFFFh paragraphs is a probe: the expected failure with error 8 leaves the
        // size of the largest free block in largest. Other errors end the call.
        uint16_t probe_seg = 0, largest = 0xffff;
        if (DOS_AllocBlock(&probe_seg, &largest)) {
            DOS_FreeBlock(probe_seg);
            largest = 0xffff;
        } else if (DOS_ErrorCode() != ERR_MEMORY) {
            return fail_free_env(0);
        }
        uint32_t min_size, max_size;
        if (!exe) {
            // A .COM takes all it can get and normally needs 1000h paragraphs, a full 64 KB
            // segment.
            max_size = 0xffff;
            min_size = 0x1000;
            if (machine_kind == MK_PCJR) {
                if (!file.Seek(0) || !file.Read(buffer.data(), PCJR_COM_PROBE, &got)) return fail_free_env(0);
                if (got < PCJR_COM_PROBE) {
                    // On this machine a short .COM gets just its image and PSP: 1000 bytes give 63
                    // + 16 = 79 paragraphs, and the minimum drops to the same number.
                    max_size = (got + 15) / 16 + PSP_PARAGRAPHS;
                    min_size = std::min<uint32_t>(0x1000, max_size);
                }
            }
        } else {
            const uint32_t base = (image + 15) / 16 + PSP_PARAGRAPHS;
            min_size = Clamp16(base + head.min_extra);
            // A maximum of 0 asks for all available memory. The next line lifts a maximum that is
            // below the minimum, so the range is never empty.
            max_size = head.max_extra ? Clamp16(base + head.max_extra) : 0xffff;
            max_size = std::max(max_size, min_size);
        }
        // A .COM smaller than the probe needs only its image, a PSP and a stack.
        auto small_com_minimum = [&](uint16_t available) {
            if (exe || available >= min_size) return true;
            if (!file.Seek(0) || !file.Read(buffer.data(), SMALL_COM_PROBE, &got)) return false;
            // The 33 paragraphs are 16 for the PSP, 1 for the remainder the division drops and 16
            // for stack. A file of 1000 bytes needs 62 + 33 = 95 paragraphs, or 1520 bytes, which
            // leaves 264 above the image.
            if (got < SMALL_COM_PROBE) min_size = got / 16 + 33;
            return true;
        };
        // With upper memory first (as LH sets it), the largest block comes from upper memory
        // when the program fits there, and only then from conventional memory.
        const uint16_t strategy = DOS_GetAllocStrategy();
        uint16_t alloc_strategy = strategy;
        if (strategy & (STRATEGY_UPPER_FIRST | STRATEGY_UPPER_ONLY)) {
            alloc_strategy = static_cast<uint16_t>((strategy & STRATEGY_FIT_MASK) | STRATEGY_UPPER_ONLY);
            DOS_SetAllocStrategy(alloc_strategy);
            uint16_t upper = 0xffff;
            if (DOS_AllocBlock(&probe_seg, &upper)) DOS_FreeBlock(probe_seg);
            // The caller's strategy comes back right after the probe, before any return, because
            // it is global kernel state and must outlive a failed EXEC.
            DOS_SetAllocStrategy(strategy);
            if (!small_com_minimum(upper)) return fail_free_env(0);
            // The probe's answer counts only if the program fits; otherwise the real allocation
            // runs with the caller's own strategy. The minimum may already have been lowered by
            // the check above.
            if (upper >= min_size) largest = upper;
            else alloc_strategy = strategy;
        }
        if (!small_com_minimum(largest)) return fail_free_env(0);
        if (largest < min_size) return fail_free_env(ERR_MEMORY);
        size = static_cast<uint16_t>(std::min<uint32_t>(largest, max_size));
        DOS_SetAllocStrategy(alloc_strategy);
        const bool allocated = DOS_AllocBlock(&psp, &size);
        // Restored before the result is looked at, so success and failure both leave the strategy
        // as it was.
        DOS_SetAllocStrategy(strategy);
        if (!allocated) {
            GFX_PrintLog("DOS: Exec error in memory");
            return fail_free_env(0);
        }
        if (machine_kind == MK_PCJR && !exe && psp < 0x2000) {
            uint16_t most = 0xffff;
            DOS_ResizeBlock(psp, &most);
            // The length is taken from the block's header, so it is right whatever the resize
            // achieved.
            size = BlockSize(psp);
            const uint32_t high = Lin(0x2000, 0);
            // Only when the block ends at 17FFh and the header at 2000h is a free last block of
            // exactly this size does the memory chain get cut, making the program's block its last
            // one.
            if (MEMORY_ReadByte(high) == DOS_MCB_LAST && MEMORY_ReadWord(high + 1) == 0 &&
                MEMORY_ReadWord(high + 3) == 0x7ffe && psp + size == 0x17ff)
                MEMORY_WriteByte(Lin(static_cast<uint16_t>(psp - 1), 0), DOS_MCB_LAST);
        }
        load_seg = static_cast<uint16_t>(psp + PSP_PARAGRAPHS);
        // With both extra sizes 0 the image goes to the top of the block. For a PSP at 1000h,
        // 2000h paragraphs and an image of 1024 bytes, the load segment is 2FC0h.
        if (exe && head.min_extra == 0 && head.max_extra == 0)
            load_seg = static_cast<uint16_t>(((static_cast<uint32_t>(psp) + size) * 16 - image) / 16);
        reloc = load_seg;

    }
    // Every failure from here gives the blocks back.
    auto fail_free = [&]() {
        const uint16_t saved = DOS_ErrorCode();
        // In overlay mode psp and env are still 0, so nothing is freed: that memory belongs to the
        // caller.
        if (psp) DOS_FreeBlock(psp);
        if (env) DOS_FreeBlock(env);
        DOS_SetErrorCode(saved);
        return false;
    };
    if (!exe) {
        // Read again from the start, because the 28 bytes taken as a possible header are the
        // beginning of a .COM image.
        if (!file.Seek(0) || !file.Read(buffer.data(), COM_MAX_BYTES, &got)) return fail_free();
        MEMORY_CopyFromHost(Lin(load_seg, 0), buffer.data(), got);
    } else {
        if (!file.Seek(head.header_paragraphs * 16u)) return fail_free();
        uint32_t done = 0;
        while (done < image) {
            const uint32_t piece = std::min(image - done, IMAGE_PIECE);
            if (!file.Read(buffer.data(), piece, &got)) return fail_free();
            MEMORY_CopyFromHost(Lin(load_seg, 0) + done, buffer.data(), got);
            done += got;
            if (got < piece) break;   // the file ends before the image
        }
        if (head.relocations && !file.Seek(head.relocation_table)) return fail_free();
        uint32_t left = head.relocations;
        while (left) {
            const uint32_t count = std::min<uint32_t>(left, 0x4000);
            if (!file.Read(buffer.data(), count * 4, &got)) return fail_free();
            // The bound stops before a cut-off entry at the end of a short read, so four valid
            // bytes stand behind each fix-up.
            for (uint32_t i = 0; i + 4 <= got; i += 4) {
                const uint16_t off = static_cast<uint16_t>(buffer[i] | buffer[i + 1] << 8);
                const uint16_t seg = static_cast<uint16_t>(buffer[i + 2] | buffer[i + 3] << 8);
                // The entry's segment is relative to the image. With load_seg 1010h, entry
                // 0002h:0034h points at 1012h:0034h, linear 10154h, and the word there grows by
                // reloc. In overlay mode load_seg and reloc come from separate parameters and may
                // differ.
                const uint32_t at = Lin(static_cast<uint16_t>(seg + load_seg), off);
                MEMORY_WriteWord(at, static_cast<uint16_t>(MEMORY_ReadWord(at) + reloc));
            }
            if (got < count * 4) break;   // the table is cut short by the file's end
            left -= count;
        }
    }
    buffer.clear();
    buffer.shrink_to_fit();
    // Closed while the parent is still the current program and before its file table is copied, so
    // the child does not inherit the loader's handle.
    file.Close();

    if (mode != MODE_OVERLAY) {
        const uint16_t parent = DOS_CurrentPsp();
        // Both blocks now belong to the child, which is what lets DOS_FreeOwnerBlocks release them
        // together at its end.
        SetOwner(psp, psp);
        SetOwner(env, psp);
        ProgramSegmentPrefix child(psp);
        child.MakeNew(size);
        child.SetEnvironment(env);
        child.CopyFileTable(ProgramSegmentPrefix(parent), true);
        child.SetCommandTail(block.command_tail);
    }
    // Done while SS:SP is still the caller's; after the stack switch below, the flags of the
    // parent's INT 21h frame would be out of reach.
    CALLBACK_SetStackedCF(false);
    if (mode == MODE_OVERLAY) return true;

    uint16_t cs, ip, ss, sp;
    if (!exe) {
        cs = ss = psp;
        ip = 0x100;
        // A block below 64 KB keeps the stack inside it.
        sp = static_cast<uint16_t>(std::min<uint32_t>(0xfffe, static_cast<uint32_t>(size) * 16 - 2));
        // The zero word lets a .COM end with a plain RET, which goes to offset 0 of its PSP.
        MEMORY_WriteWord(Lin(ss, sp), 0);
    } else {
        cs = static_cast<uint16_t>(load_seg + head.initial_cs);
        ip = head.initial_ip;
        ss = static_cast<uint16_t>(load_seg + head.initial_ss);
        sp = head.initial_sp;
    }
    ProgramSegmentPrefix parent(DOS_CurrentPsp());
    if (mode == MODE_LOAD) {
        // The frame is recorded for the child's end, but the parent runs on after this call, so SP
        // goes straight back up by 18.
        DOS_SaveRegisters();
        parent.SetSavedStack(RealPtr(Seg(SEG_SS), SP()));
        guest_regs.esp = (guest_regs.esp & 0xffff0000u) | static_cast<uint16_t>(SP() + 18);
        DOS_SetCurrentPsp(psp);
        DOS_SetCurrentDta(RealPtr(psp, 0x80));
        // The caller receives a stack pointer two below the program's own, aimed at a word of
        // FFFFh: an initial SP of FFFEh is reported as FFFCh.
        const uint16_t top = static_cast<uint16_t>(sp - 2);
        MEMORY_WriteWord(Lin(ss, top), 0xffff);
        block.initial_ss_sp = RealPtr(ss, top);
        block.initial_cs_ip = RealPtr(cs, ip);
        block.Save(block_linear);
        return true;
    }
    // Mode 0: the child returns to where the parent's INT 21h would have.
    const uint16_t ret_ip = MEMORY_ReadWord(SegPhys(SEG_SS, SP()));
    const uint16_t ret_cs = MEMORY_ReadWord(SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 2)));
    MEMORY_WriteDword(0x22 * 4, RealPtr(ret_cs, ret_ip));
    DOS_SaveRegisters();
    parent.SetSavedStack(RealPtr(Seg(SEG_SS), SP()));
    DOS_SetCurrentPsp(psp);
    DOS_SetCurrentDta(RealPtr(psp, 0x80));
    ProgramSegmentPrefix child(psp);
    child.SaveVectors();
    child.SetFcb1(block.fcb1);
    child.SetFcb2(block.fcb2);
    SetSeg(SEG_SS, ss);
    guest_regs.esp = (guest_regs.esp & 0xffff0000u) | sp;
    // CS goes first and IP second, since a far return pops IP before CS. Once both are popped the
    // child's SP is the sp computed above.
    CPU_PushWord(cs);
    CPU_PushWord(ip);
    guest_regs.flags &= ~static_cast<uint32_t>(FLAG_CF | FLAG_PF | FLAG_AF | FLAG_ZF | FLAG_SF | FLAG_OF);
    guest_regs.flags |= FLAG_IF;
    guest_regs.eip += 1;   // out through the stub's RETF, into the program
    SetAX(0);
    SetBX(0);
    SetCX(0x00ff);
    SetDX(psp);
    // DS and ES hold the PSP segment at the start, which is how a program finds its PSP and
    // command tail.
    SetSeg(SEG_DS, psp);
    SetSeg(SEG_ES, psp);
    SetSI(ip);
    SetDI(sp);
    guest_regs.ebp = (guest_regs.ebp & 0xffff0000u) | 0x091c;
    // The name has to be in the block header before the refresh, which reads it from there through
    // the new current PSP.
    StoreProgramName(psp, name);
    DOS_RefreshProgramName();
    return true;
}

void DOS_EndProgram(uint16_t psp_segment, bool resident, uint8_t return_code) {
    // Ends a program in a fixed order: its files and vectors first, then the parent's PSP, stack
    // and registers, and last its memory. The return type is 3 for a resident end and 0 for a
    // normal one.
    dos.return_code = return_code;
    dos.return_type = resident ? 3 : 0;
    ProgramSegmentPrefix psp(psp_segment);
    const uint16_t parent = psp.Parent();
    // A program that is its own parent has nowhere to return to, so nothing beyond the return code
    // and type changes.
    if (parent == psp_segment) return;
    // A resident program keeps its open files, and further down its memory, because its code stays
    // in use.
    if (!resident) psp.CloseFiles();
    // Taken from the PSP's copy, so a program that changed vector 22h while running does not alter
    // where it returns.
    const uint32_t terminate = MEMORY_ReadDword(Lin(psp_segment, 0x0a));
    psp.RestoreVectors();

    DOS_SetCurrentPsp(parent);
    const uint32_t stack = ProgramSegmentPrefix(parent).SavedStack();
    // SS and SP come first because saved() reads through them. The words are then taken in the
    // order DOS_SaveRegisters wrote them.
    SetSeg(SEG_SS, static_cast<uint16_t>(stack >> 16));
    guest_regs.esp = (guest_regs.esp & 0xffff0000u) | static_cast<uint16_t>(stack);
    auto saved = [&](unsigned i) { return MEMORY_ReadWord(SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 2 * i))); };
    SetAX(saved(0));
    SetCX(saved(1));
    SetDX(saved(2));
    SetBX(saved(3));
    SetSI(saved(4));
    SetDI(saved(5));
    guest_regs.ebp = (guest_regs.ebp & 0xffff0000u) | saved(6);
    SetSeg(SEG_DS, saved(7));
    SetSeg(SEG_ES, saved(8));
    guest_regs.esp = (guest_regs.esp & 0xffff0000u) | static_cast<uint16_t>(SP() + 18);
    // With the nine words dropped, SP points at the INT 21h frame again. Its IP, CS and flags are
    // overwritten, so the IRET goes to the terminate address with carry clear.
    MEMORY_WriteWord(SegPhys(SEG_SS, SP()), static_cast<uint16_t>(terminate));
    MEMORY_WriteWord(SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 2)), static_cast<uint16_t>(terminate >> 16));
    MEMORY_WriteWord(SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 4)), RESUME_FLAGS);

    if (!resident) DOS_FreeOwnerBlocks(psp_segment);
    DOS_RefreshProgramName();

    // A program that took the CPU to the recompiler and automatic cycles gives them back.
    if ((auto_mode_bits & 0xc) && !cpu_state.pmode) {
        // The upper two bits hold the earlier settings and move down into the lower two. Then bit
        // 1 brings back the fixed cycle count and bit 0 the normal core; 0Ch becomes 3 and does
        // both.
        auto_mode_bits >>= 2;
        if (auto_mode_bits & 2) {
            cycles_autoadjust = false;
            cycles_banked = 0;
            cycles_left_slice = 0;
            cycles_per_ms = cycles_saved_fixed;
            GFX_RefreshTitle(cycles_per_ms, -1, false);
        } else {
            GFX_RefreshTitle(-1, -1, false);
        }
        if (auto_mode_bits & 1) {
            CPU_SetCore(CORE_NORMAL);
            cycles_banked = 0;
            cycles_left_slice = 0;
        }
    }
}

bool DOS_MakePsp(uint16_t segment, uint16_t size) {
    // Copies the current program's file table and command tail but sets no environment or FCBs,
    // unlike DOS_MakeChildPsp.
    const uint16_t parent = DOS_CurrentPsp();
    ProgramSegmentPrefix psp(segment);
    psp.MakeNew(size);
    psp.CopyFileTable(ProgramSegmentPrefix(parent), false);
    psp.SetCommandTail(RealPtr(parent, 0x80));
    return true;
}

bool DOS_MakeChildPsp(uint16_t segment, uint16_t size) {
    const uint16_t parent = DOS_CurrentPsp();
    ProgramSegmentPrefix psp(segment);
    psp.MakeNew(size);
    psp.CopyFileTable(ProgramSegmentPrefix(parent), true);
    psp.SetCommandTail(RealPtr(parent, 0x80));
    psp.SetFcb1(RealPtr(parent, 0x5c));
    psp.SetFcb2(RealPtr(parent, 0x6c));
    // The child shares the parent's environment segment; no copy is made, in contrast to
    // DOS_ExecProgram.
    psp.SetEnvironment(ProgramSegmentPrefix(parent).Environment());
    psp.SetSegmentBeyond(size);
    return true;
}

bool DOS_SetHandleCount(uint16_t n) {
    const uint16_t seg = DOS_CurrentPsp();
    const uint32_t psp = Lin(seg, 0);
    // The PSP holds the table's entry count at 32h and a far pointer to it at 34h. The built-in
    // table of 20 entries is at 18h.
    const uint32_t old_pointer = MEMORY_ReadDword(psp + 0x34);
    const uint16_t old_count = MEMORY_ReadWord(psp + 0x32);
    const uint32_t own_pointer = RealPtr(seg, 0x18);
    const uint32_t old_table = RealToPhys(old_pointer);
    // A table of our own making: offset 0 of a block this program owns.
    const uint16_t old_block = static_cast<uint16_t>(old_pointer >> 16);
    // All three tests must hold before the old table may be freed: it is not the built-in one, it
    // starts at offset 0, and its block header names this program as owner.
    const bool old_is_block = old_pointer != own_pointer && (old_pointer & 0xffff) == 0 &&
                              MEMORY_ReadWord(Lin(static_cast<uint16_t>(old_block - 1), 1)) == seg;
    if (n <= PSP_DEFAULT_HANDLES) {
        if (old_pointer != own_pointer) {
            // Going from 40 entries to 20 copies the first 20 back into the PSP; a shorter old
            // table is filled up with free marks. The copy precedes the free, as the old block is
            // its source.
            const uint16_t keep = std::min<uint16_t>(old_count, PSP_DEFAULT_HANDLES);
            for (uint16_t i = 0; i < PSP_DEFAULT_HANDLES; ++i)
                MEMORY_WriteByte(psp + 0x18 + i, i < keep ? MEMORY_ReadByte(old_table + i) : PSP_FREE_HANDLE);
            if (old_is_block) DOS_FreeBlock(old_block);
            MEMORY_WriteDword(psp + 0x34, own_pointer);
        }
        MEMORY_WriteWord(psp + 0x32, n);
        return true;
    }
    // The table gets two entries more than asked, and the PSP records the larger count: n = 30
    // gives 32 entries in 2 paragraphs. Near FFFFh the sum is clamped and does not wrap.
    const uint16_t entries = Clamp16(static_cast<uint32_t>(n) + 2);
    uint16_t table = 0;
    uint16_t paragraphs = static_cast<uint16_t>((entries + 15u) / 16);
    // The new block is obtained before the old table is touched, so a failure leaves the program's
    // handles as they were.
    if (!DOS_AllocBlock(&table, &paragraphs)) return Fail(ERR_MEMORY);
    const uint16_t keep = std::min(old_count, entries);
    for (uint32_t i = 0; i < entries; ++i)
        MEMORY_WriteByte(Lin(table, i), i < keep ? MEMORY_ReadByte(old_table + i) : PSP_FREE_HANDLE);
    if (old_is_block) DOS_FreeBlock(old_block);
    MEMORY_WriteDword(psp + 0x34, RealPtr(table, 0));
    MEMORY_WriteWord(psp + 0x32, entries);
    return true;
}

void DOS_RefreshProgramName() {
    // The name comes from the block header below the current PSP, so callers switch the PSP first.
    // The field may lack a terminator, hence the zero added at index 8.
    MEMORY_CopyToHost(Lin(static_cast<uint16_t>(DOS_CurrentPsp() - 1), 8), program_name, 8);
    program_name[8] = 0;
    if (program_name[0] == 0) std::strcpy(program_name, "VELMOR");
    DOS_RunningProgramName = program_name;
    GFX_RefreshTitle(-1, -1, false);
}

void DOS_ExecResetProcessState() {
    std::strcpy(program_name, "VELMOR");
    // Points at the literal and no longer at the buffer, until the next refresh sets it back.
    DOS_RunningProgramName = "VELMOR";
}
