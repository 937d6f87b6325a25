// MEM, LOADFIX, RESCAN and INTRO run by the first shell from AUTOEXEC lines, on a machine whose
// C: is a scratch host directory. Their output is redirected into files there; a small guest
// program (MCB.COM) reports the largest free block and the blocks owned by 0040h as any DOS
// program would see them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_memory.h"
#include "doskernel/hostdir_support.h"
#include "machine/builder.h"
#include "machine/callback.h"
#include "machine/messages.h"
#include "machine/programs.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"

namespace {

std::string GuestProgram(const char* name) {
    std::ifstream in(std::string(VELMOR_GUEST_DIR) + "/doskernel/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Dos(const std::string& text) { return DosLineEnds(text); }

// The first shell runs the lines (then EXIT) with C: on the scratch directory, which holds MCB.COM.
class SmallProgramRun {
public:
    explicit SmallProgramRun(const std::string& config = "") {
        dir.WriteFile("MCB.COM", GuestProgram("mcb_report.bin"));
        config_ = config;
    }
    void Run(const std::vector<std::string>& lines) {
        std::string autoexec = "[autoexec]\nmount c " + dir.Path() + "\nc:\n";
        for (const std::string& l : lines) autoexec += l + "\n";
        autoexec += "exit\n";
        machine_ = MACHINE_Build(config_ + "\n" + autoexec);
        if (before_shell) before_shell();
        SHELL_Start();
    }
    std::string Read(const std::string& name) const { return dir.ReadFile(name); }

    HostScratchDir dir;
    void (*before_shell)() = nullptr;

private:
    std::string config_;
    std::unique_ptr<MachineBuilder> machine_;
};

// What MCB.COM printed: the largest free block and the "owner size" lines of blocks of 0040h.
struct McbReport {
    unsigned free = 0;
    std::string owned;
};
McbReport ParseReport(const std::string& text) {
    McbReport r;
    EXPECT_EQ(text.rfind("free ", 0), 0u) << text;
    if (text.rfind("free ", 0) != 0) return r;
    const size_t eol = text.find("\r\n");
    r.free = static_cast<unsigned>(std::strtoul(text.substr(5, eol - 5).c_str(), nullptr, 16));
    r.owned = text.substr(eol + 2);
    return r;
}

const char* const kNoMemoryManagers = "[dos]\nxms=false\nems=false\numb=false\n";

TEST(Mem, WithoutMemoryManagersOnlyTheConventionalLine) {
    SmallProgramRun run(kNoMemoryManagers);
    run.Run({"mem > mem.txt", "mcb > free.txt", "mem > again.txt"});
    const McbReport free = ParseReport(run.Read("FREE.TXT"));
    ASSERT_GT(free.free, 0x8000u);   // most of 640 KB
    char line[80];
    std::snprintf(line, sizeof(line), "%10u Kb free conventional memory\r\n", free.free / 64);
    // The empty line is a line feed alone: a program's text that starts with one gets no CR.
    EXPECT_EQ(run.Read("MEM.TXT"), std::string("\n") + line);
    // What MEM looked at it gave back.
    EXPECT_EQ(run.Read("AGAIN.TXT"), run.Read("MEM.TXT"));
}

// Stand-ins that answer as the memory managers do, so MEM's questions to them are seen: the XMS
// entry found through INT 2Fh 4310h answering function 08h, and INT 67h 42h behind an EMMXXXX0
// device.
namespace managers {
using namespace guest_reg;
CallbackHook* xms_entry = nullptr;
CallbackHook* ems_vector = nullptr;
uint16_t xms_bl = 0;

bool Multiplex() {
    if (AX() == 0x4300) {
        SetAL(0x80);
        return true;
    }
    if (AX() == 0x4310) {
        CPU_SetSegGeneral(SEG_ES, CB_SEG);
        SetBX(static_cast<uint16_t>(CALLBACK_StubOffset(xms_entry->Number())));
        return true;
    }
    return false;
}
uintptr_t XmsEntry() {
    if (AH() == 0x08) {
        SetAX(15000);
        SetDX(15360);
        SetBL(static_cast<uint8_t>(xms_bl));
    }
    return 0;
}
uintptr_t Ems() {
    if (AH() == 0x42) {
        SetAH(0);
        SetBX(0x100);
        SetDX(0x200);
    }
    return 0;
}
class EmmDevice final : public device_NUL {
public:
    EmmDevice() { SetName("EMMXXXX0"); }
};

void Install() {
    DOS_AddInt2fHandler(&Multiplex);
    xms_entry = new CallbackHook;
    xms_entry->Install(&XmsEntry, STUB_FAR_RET, "test XMS entry");
    ems_vector = new CallbackHook;
    ems_vector->Install(&Ems, STUB_INT_RET, "test EMS");
    ems_vector->HookRealVector(0x67);
    DOS_RegisterDevice(new EmmDevice);
}
void Remove() {
    DOS_RemoveInt2fHandler(&Multiplex);
    delete xms_entry;
    delete ems_vector;
    DOS_File probe;
    probe.SetName("EMMXXXX0");
    DOS_UnregisterDevice(&probe);
}
}  // namespace managers

TEST(Mem, AsksTheMemoryManagersThatAnswer) {
    struct Case {
        uint16_t bl;
        const char* extended;
    };
    // XMS reports a failure in BL; then its line is left out.
    for (const Case c : {Case{0, "     15360 Kb free extended memory\r\n"}, Case{0xA0, ""}}) {
        SCOPED_TRACE(c.bl);
        managers::xms_bl = c.bl;
        SmallProgramRun run(kNoMemoryManagers);
        run.before_shell = &managers::Install;
        run.Run({"mem > mem.txt", "mcb > free.txt"});
        managers::Remove();
        char line[80];
        std::snprintf(line, sizeof(line), "%10u Kb free conventional memory\r\n",
                      ParseReport(run.Read("FREE.TXT")).free / 64);
        EXPECT_EQ(run.Read("MEM.TXT"),
                  std::string("\n") + line + c.extended + "      4096 Kb free expanded memory\r\n");
    }
}

// Upper memory comes from the kernel's upper chain, which the XMS driver has the kernel build at
// its start; here the kernel is asked directly, as that driver does not exist yet.
TEST(Mem, UpperMemoryBlocksAndTheChainLeftAsFound) {
    static uint16_t link;
    for (const uint16_t state : {0, 1}) {
        SCOPED_TRACE(state ? "linked" : "unlinked");
        link = state;
        SmallProgramRun run(kNoMemoryManagers);
        run.before_shell = [] {
            DOS_BuildUpperChain(true, false);   // D001h-EFFFh: 1FFFh paragraphs
            ASSERT_TRUE(DOS_LinkUpperChain(link));
        };
        run.Run({"mem > mem.txt", "mcb > free.txt", "mem > again.txt"});
        const McbReport free = ParseReport(run.Read("FREE.TXT"));
        char line[80];
        std::snprintf(line, sizeof(line), "%10u Kb free conventional memory\r\n", free.free / 64);
        EXPECT_EQ(run.Read("MEM.TXT"),
                  std::string("\n") + line + "       127 Kb free upper memory in 1 blocks (largest UMB 127 Kb)\r\n");
        // The upper blocks MEM took went with it; link state and strategy are as they were.
        EXPECT_EQ(run.Read("AGAIN.TXT"), run.Read("MEM.TXT"));
        EXPECT_EQ(MEMORY_ReadByte(0x800 + 0x89) & 1, state);
        EXPECT_EQ(DOS_GetAllocStrategy(), 0);
    }
}

TEST(Loadfix, AllocatesForTheOwner40hAndFreesAgain) {
    SmallProgramRun run(kNoMemoryManagers);
    run.dir.WriteFile("REPORT.BAT", "@echo off\r\nmcb\r\necho batch done\r\n");
    run.Run({
        "mcb > before.txt",
        "loadfix > alloc.txt",
        "mcb > held.txt",
        "loadfix -d > freed.txt",
        "mcb > after.txt",
        "loadfix -128 mcb > run.txt",
        "mcb > ran.txt",
        "loadfix -1 report.bat > bat.txt",
        "mcb > batran.txt",
    });
    const McbReport before = ParseReport(run.Read("BEFORE.TXT"));
    EXPECT_EQ(before.owned, "0040 0010\r\n");   // the kernel's own reserved block
    EXPECT_EQ(run.Read("ALLOC.TXT"), "64 kb allocated.\r\n");
    // The 64 KB stay after LOADFIX has ended, below the next program.
    const McbReport held = ParseReport(run.Read("HELD.TXT"));
    EXPECT_EQ(held.owned, "0040 0010\r\n0040 1000\r\n");
    EXPECT_LE(held.free + 0x1001, before.free);
    // -D frees every block of 0040h.
    EXPECT_EQ(run.Read("FREED.TXT"), "Used memory freed.\r\n");
    const McbReport after = ParseReport(run.Read("AFTER.TXT"));
    EXPECT_EQ(after.owned, "");
    // The reserved block at 176h goes too, and joins the free blocks around it.
    const unsigned reserved = 4 + 1 + 0x10 + 1;
    EXPECT_EQ(after.free, before.free + reserved);

    // With a program: 128 KB while it runs, freed when it has ended.
    const std::string ran_text = run.Read("RUN.TXT");
    const std::string head = "128 kb allocated.\r\n", tail = "128 kb freed.\r\n";
    ASSERT_EQ(ran_text.rfind(head, 0), 0u) << ran_text;
    ASSERT_GE(ran_text.size(), head.size() + tail.size());
    EXPECT_EQ(ran_text.substr(ran_text.size() - tail.size()), tail);
    const McbReport during = ParseReport(ran_text.substr(head.size(), ran_text.size() - head.size() - tail.size()));
    EXPECT_EQ(during.owned, "0040 2000\r\n");
    EXPECT_LE(during.free + 0x2001, after.free);
    const McbReport ran = ParseReport(run.Read("RAN.TXT"));
    EXPECT_EQ(ran.owned, "");
    EXPECT_EQ(ran.free, after.free);

    // A batch file runs to its end inside the 1 KB's lifetime.
    const std::string bat = run.Read("BAT.TXT");
    EXPECT_EQ(bat.rfind("1 kb allocated.\r\n", 0), 0u) << bat;
    EXPECT_NE(bat.find("\r\n0040 0040\r\nbatch done\r\n1 kb freed.\r\n"), std::string::npos) << bat;
    EXPECT_EQ(ParseReport(run.Read("BATRAN.TXT")).owned, "");
}

// A size whose paragraphs do not fit in 16 bits is refused, not wrapped to a small block; the
// program named after it does not run.
TEST(Loadfix, SizesBeyondConventionalMemoryAreRefused) {
    SmallProgramRun run(kNoMemoryManagers);
    run.Run({"mcb > before.txt", "loadfix -1023 > k1023.txt", "loadfix -1024 > k1024.txt",
             "loadfix -1025 > k1025.txt", "loadfix -2000 > k2000.txt", "loadfix -70000 > k70000.txt",
             "loadfix -2000 mcb > prog.txt", "mcb > after.txt"});
    for (const char* f : {"K1023.TXT", "K1024.TXT", "K1025.TXT", "K2000.TXT", "K70000.TXT", "PROG.TXT"})
        EXPECT_EQ(run.Read(f), "Memory allocation error.\r\n") << f;
    const McbReport before = ParseReport(run.Read("BEFORE.TXT"));
    const McbReport after = ParseReport(run.Read("AFTER.TXT"));
    EXPECT_EQ(after.owned, before.owned);
    EXPECT_EQ(after.free, before.free);
}

// ---- RESCAN ------------------------------------------------------------------------------------

std::string late_file;   // where the stand-in program creates a file behind DOS's back

class HostWriter final : public Program {
public:
    void Execute() override { std::ofstream(late_file) << "late"; }
};
void MakeHostWriter(Program** out) { *out = new HostWriter; }

TEST(Rescan, ShowsAFileMadeOnTheHostAfterTheListing) {
    SmallProgramRun run;
    late_file = run.dir.Path() + "LATE.TXT";
    run.before_shell = [] { PROGRAMS_MakeFile("HOSTFILE.COM", &MakeHostWriter); };
    run.Run({"dir /b > first.txt", "hostfile", "dir /b > second.txt", "rescan > rescan.txt", "dir /b > third.txt"});
    ASSERT_TRUE(run.dir.Exists("LATE.TXT"));
    const std::string second = run.Read("SECOND.TXT");
    EXPECT_NE(second.find("FIRST.TXT"), std::string::npos) << second;
    EXPECT_EQ(second.find("LATE.TXT"), std::string::npos) << second;
    EXPECT_EQ(run.Read("RESCAN.TXT"), "Drive cache cleared.\r\n");
    const std::string third = run.Read("THIRD.TXT");
    EXPECT_NE(third.find("LATE.TXT\r\n"), std::string::npos) << third;
    EXPECT_NE(third.find("SECOND.TXT\r\n"), std::string::npos) << third;
}

// ---- INTRO -------------------------------------------------------------------------------------

const char* const kMountStart =
    "\033[32;1mHere are some commands to get you started:\033[0m\nBefore you can use the files located on your "
    "own filesystem,\nYou have to mount the directory containing the files.\n\n";
const char* const kMountEnd =
    "When the mount has successfully completed you can type \033[34;1mc:\033[0m to go to your freshly\nmounted "
    "C-drive. Typing \033[34;1mdir\033[0m there will show its contents. \033[34;1mcd\033[0m will allow you to\n"
    "enter a directory (recognised by the \033[33;1m[]\033[0m in a directory listing).\nYou can run "
    "programs/files which end with \033[31m.exe .bat\033[0m and \033[31m.com\033[0m.\n";

TEST(Intro, PagesForTheFirstShellOnly) {
    SmallProgramRun run;
    run.dir.WriteFile("EMPTY.TXT", "");
    run.Run({"intro mount > mount.txt", "intro < empty.txt > all.txt", "command /c intro < empty.txt > nested.txt",
             "command /c intro mount > nestmnt.txt", "intro SPECIAL > special.txt", "intro x CdRom > cdrom.txt"});

    // MOUNT: a cleared screen, then the three texts; the box shows this host's example.
    const std::string mount = run.Read("MOUNT.TXT");
    const std::string start = "\033[2J" + Dos(kMountStart), end = Dos(kMountEnd);
    ASSERT_EQ(mount.rfind(start, 0), 0u) << mount;
    ASSERT_GE(mount.size(), start.size() + end.size());
    EXPECT_EQ(mount.substr(mount.size() - end.size()), end);
    const std::string box = mount.substr(start.size(), mount.size() - start.size() - end.size());
    EXPECT_NE(box.find("mount c ~/dosprogs"), std::string::npos) << box;
    EXPECT_EQ(box.find("c:\\dosprogs"), std::string::npos) << box;
    EXPECT_EQ(box.rfind("\033[44;1m\xC9", 0), 0u) << box;

    // Without an argument every page in turn; an empty input answers each pause.
    const std::string pages = Dos(MSG_Lookup("PROGRAM_INTRO")) + Dos(kMountStart) + box + Dos(kMountEnd) +
                              Dos(MSG_Lookup("PROGRAM_INTRO_CDROM")) + Dos(MSG_Lookup("PROGRAM_INTRO_SPECIAL"));
    EXPECT_EQ(run.Read("ALL.TXT"), pages);

    const std::string special = run.Read("SPECIAL.TXT");
    EXPECT_EQ(special.rfind("\033[2J\033[32;1mSpecial keys:", 0), 0u) << special;
    EXPECT_NE(special.find("CTRL-F4"), std::string::npos) << special;
    const std::string cdrom = run.Read("CDROM.TXT");
    EXPECT_EQ(cdrom.rfind("\033[2J", 0), 0u) << cdrom;
    EXPECT_NE(cdrom.find("mount -cd"), std::string::npos) << cdrom;
    EXPECT_NE(cdrom.find("-label CDLABEL"), std::string::npos) << cdrom;

    // A shell started from the first shell gets nothing.
    EXPECT_EQ(run.Read("NESTED.TXT"), "");
    EXPECT_EQ(run.Read("NESTMNT.TXT"), "");
}

}  // namespace
