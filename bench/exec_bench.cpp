// EXEC benchmark: a guest parent on a host-directory C: runs a child program N times (default
// 1000) through INT 21h 4B00h on a chosen core (default dynamic). The child loops over a few
// hundred instructions, so each run of it is translated afresh over the last one's code. Prints
// the time, and the process's peak memory (VmHWM) after the machine is built, after the first
// ten runs and after all of them: the cache must not grow with the number of programs run.
//
//     build/bench/velmor-exec-bench [--core NAME] [--count N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_local.h"
#include "doskernel/drives.h"
#include "machine/builder.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

namespace {

constexpr uint16_t kPsp = 0x1000;
constexpr uint32_t kCounter = (kPsp << 4) + 0x1F0;   // runs done, kept by the parent

// VmHWM of this process in kB, or -1.
long PeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The child: CX=300 passes of a small loop, then exit with code 5.
const unsigned char kChild[] = {0xB9, 0x2C, 0x01, 0x31, 0xC0, 0x01, 0xC8, 0x35, 0x55, 0x55, 0xD1, 0xC0,
                                0xE2, 0xF7, 0xB8, 0x05, 0x4C, 0xCD, 0x21};
// The parent: mov cx,N; L: push cx; EXEC C:\CHILD.COM; pop cx; inc word [1F0h]; loop L; cli; hlt.
// The parameter block at 1C0h, the name at 1D0h, the tail at 1E0h.
unsigned char parent[0x200];

void MakeParent(uint16_t count) {
    const unsigned char code[] = {
        0xB9, static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),   // mov cx,N
        0x51,                                                                             // L: push cx
        0x8C, 0xC8, 0x8E, 0xD8, 0x8E, 0xC0,                                               // mov ax,cs; mov ds,ax; mov es,ax
        0xA3, 0xC4, 0x01, 0xA3, 0xC8, 0x01, 0xA3, 0xCC, 0x01,                             // segments of the block
        0xBB, 0xC0, 0x01, 0xBA, 0xD0, 0x01, 0xB8, 0x00, 0x4B, 0xCD, 0x21,                 // EXEC
        0x8C, 0xC8, 0x8E, 0xD8, 0x59,                                                     // mov ax,cs; mov ds,ax; pop cx
        0xFF, 0x06, 0xF0, 0x01,                                                           // inc word [1F0h]
        0xE2, 0xDA,                                                                       // loop L
        0xFA, 0xF4};
    static_assert(sizeof code < 0xC0);
    std::memset(parent, 0, sizeof parent);
    std::memcpy(parent, code, sizeof code);
    parent[0xC2] = 0xE0;   // tail at 1E0h
    parent[0xC3] = 0x01;
    parent[0xC6] = 0x5C;   // FCBs at 5Ch and 6Ch
    parent[0xCA] = 0x6C;
    std::memcpy(parent + 0xD0, "C:\\CHILD.COM", 13);
    parent[0xE1] = 0x0D;
}

uintptr_t StopAtHalt() {
    if (CPU_Halted() && !(guest_regs.flags & FLAG_IF)) return 1;
    return MACHINE_DefaultLoop();
}

}  // namespace

int main(int argc, char** argv) {
    std::string core = "dynamic";
    long count = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core" && i + 1 < argc) core = argv[++i];
        else if (a == "--count" && i + 1 < argc) count = std::strtol(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: velmor-exec-bench [--core NAME] [--count N]\n");
            return 2;
        }
    }
    if (count < 10 || count > 65535) count = 1000;
    std::string dir = "/tmp/velmor-exec-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::ofstream(dir + "/CHILD.COM", std::ios::binary).write(reinterpret_cast<const char*>(kChild), sizeof kChild);

    int status = 1;
    try {
        const auto machine = MACHINE_Build("[cpu]\ncore=" + core + "\ncycles=fixed 200000\n[dos]\nems=false\n");
        const long built = PeakKb();
        ProgramSegmentPrefix psp(kPsp);
        psp.MakeNew(0x1000);
        DOS_SetCurrentPsp(kPsp);
        DOS_SetCurrentDta((static_cast<uint32_t>(kPsp) << 16) | 0x80);
        DriveTable[2] = new localDrive((dir + "/").c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
        // The parent owns its block, with the memory below it free for the children.
        uint16_t below = 0, size = kPsp - 0x188 - 1, own = 0;
        if (!DOS_AllocBlock(&below, &size)) throw "no memory below the parent";
        size = 0x1000;
        if (!DOS_AllocBlock(&own, &size) || own != kPsp || !DOS_FreeBlock(below)) throw "the parent's block";

        long after_ten = -1;
        double seconds = 0;
        for (const long runs : {10L, count - 10}) {
            MakeParent(static_cast<uint16_t>(runs));
            MEMORY_CopyFromHost((kPsp << 4) + 0x100, parent, sizeof parent);
            CPU_Reset();
            for (SegIndex s : {SEG_DS, SEG_ES, SEG_SS}) CPU_SetSegGeneral(s, kPsp);
            guest_regs.esp = 0xFFFE;
            CPU_FarJump(false, kPsp, 0x100, 0);
            CPU_SetCore(CPU_CurrentCore());
            fast_forward_on = true;
            MACHINE_SetLoop(StopAtHalt);
            const auto start = std::chrono::steady_clock::now();
            MACHINE_Run();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            MACHINE_SetDefaultLoop();
            fast_forward_on = false;
            if (after_ten < 0) after_ten = PeakKb();
        }
        const long after_all = PeakKb();
        // The second parent counts its own runs from 0.
        const long done = 10 + MEMORY_ReadWord(kCounter);
        std::printf("%s core: %ld runs of the child in %.3f s (%.1f per second); VmHWM %ld kB built, %ld kB after 10 "
                    "runs, %ld kB after %ld (growth %ld kB)\n",
                    core.c_str(), done, seconds, done / seconds, built, after_ten, after_all, done, after_all - after_ten);
        status = done == count ? 0 : 1;
    } catch (const char* text) {
        std::printf("Exit to error: %s\n", text);
    }
    std::filesystem::remove_all(dir);
    return status;
}
