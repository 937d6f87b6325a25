// KINPROBE.COM from the build, run by the first shell ("KINPROBE > OUT.TXT", then EXIT) on a
// machine whose C: is a scratch host directory, against the simulated card loaded through the
// bridge's test loader. A typist presses keys at the emulated keyboard controller at a person's
// pace; each case compares OUT.TXT with the transcript the menu's texts and the typed lines
// (which DOS's line input echoes to handle 1) give, and looks at the card's calls and the vectors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bridge/fakezel/fakezel.h"
#include "bridge/ldzelusb2.h"
#include "chipset/keyboard.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "cmdshell/shell.h"
#include "doskernel/hostdir_support.h"
#include "machine/builder.h"
#include "machine/runloop.h"

namespace {

// Read in binary so that no byte of the program changes. A file that cannot be opened fails the
// test, but the run goes on with empty contents.
std::string BuiltProgram(const char* name) {
    std::ifstream in(std::string(VELMOR_KINPROBE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The host clock given to the machine: sleeping a millisecond just moves the counter on, so
// emulated waits cost no real time and do not depend on the host's load. The counter is not set
// back between runs, so time never goes backwards.
uint32_t clock_ms = 0;
uint32_t Ticks() { return clock_ms; }
void Sleep1ms() { ++clock_ms; }

constexpr float kKeyGapMs = 300;
constexpr char kEsc = 0x1b, kCtrlC = 0x03;

// The keys of a typed string: hex digits, lower-case letters, Enter as '\r', ESC.
std::vector<KeyboardKey> Keys(const std::string& text) {
    // Tables in character order, so that the key codes themselves need not be consecutive.
    static const KeyboardKey kDigits[] = {KBD_0, KBD_1, KBD_2, KBD_3, KBD_4, KBD_5, KBD_6, KBD_7, KBD_8, KBD_9};
    static const KeyboardKey kLetters[] = {KBD_a, KBD_b, KBD_c, KBD_d, KBD_e, KBD_f, KBD_g, KBD_h, KBD_i,
                                           KBD_j, KBD_k, KBD_l, KBD_m, KBD_n, KBD_o, KBD_p, KBD_q, KBD_r,
                                           KBD_s, KBD_t, KBD_u, KBD_v, KBD_w, KBD_x, KBD_y, KBD_z};
    std::vector<KeyboardKey> keys;
    for (char c : text) {
        if (c >= '0' && c <= '9') keys.push_back(kDigits[c - '0']);
        else if (c >= 'a' && c <= 'z') keys.push_back(kLetters[c - 'a']);
        else if (c == '\r') keys.push_back(KBD_enter);
        else if (c == kEsc) keys.push_back(KBD_esc);
        else if (c == kCtrlC) keys.push_back(KBD_LAST);   // stands for Ctrl-C
        else ADD_FAILURE() << "no key for " << int(c);
    }
    return keys;
}

// The typist: one key every kKeyGapMs of emulated time. Once the script is typed it goes on
// with Enter and ESC, so a program that wants more keys still ends; the test fails on those.
// When even they are not taken (the guest no longer sees keys), it ends the run as a quit
// request of the window does.
constexpr unsigned kSpareKeys = 40;
// The typist's state is global because the PIC event is a plain function without a context.
// KinprobeRun's constructor sets it back for each run.
std::vector<KeyboardKey> script;
size_t typed = 0;
unsigned spare_keys = 0;
// Each call presses and releases one key, then queues itself again, so the typist goes on until
// the machine stops running.
void TypeNext(uint64_t) {
    KeyboardKey key;
    if (typed < script.size()) {
        key = script[typed++];
    } else {
        // Spare keys alternate, Enter first and ESC second. The 41st throws an int through the
        // emulator, which Run catches and reports; 40 of them take 12 seconds of emulated time.
        if (++spare_keys > kSpareKeys) throw 0;
        key = spare_keys % 2 ? KBD_enter : KBD_esc;
    }
    const bool ctrl_c = key == KBD_LAST;
    // Ctrl goes down before C and comes up after it, so the guest sees C with Ctrl held.
    if (ctrl_c) KEYBOARD_KeyEvent(KBD_lctrl, true);
    KEYBOARD_KeyEvent(ctrl_c ? KBD_c : key, true);
    KEYBOARD_KeyEvent(ctrl_c ? KBD_c : key, false);
    if (ctrl_c) KEYBOARD_KeyEvent(KBD_lctrl, false);
    PIC_QueueEvent(TypeNext, 0, kKeyGapMs);
}

// The card's registers, as the write hook models them.
struct CardModel {
    unsigned uart = 0, uart_line = 0;   // UART base port and line; 0: none
    bool     uart_raises = true;        // false: the line never rises
    bool     scratch_kept = true;
    // The status is what the command port, ide + 7, holds once a read has been asked for.
    unsigned ide = 0, ide_line = 0, ide_status = 0x50;
    bool     sector_kept = true;
    unsigned watch_vector = 0;          // the vector as it was when the interrupt was asked for
    uint32_t vector_when_asked = 0;
    std::vector<std::pair<unsigned, unsigned>> vectors_low;   // IrqVectors() then
    std::vector<std::pair<unsigned, unsigned>> writes;        // (port, value) of every card write
};
CardModel model;

// A real-mode vector is four bytes at four times its number, with the offset in the low word and
// the segment in the high one: vector 0Ch lies at 30h.
uint32_t Vector(unsigned n) { return MEMORY_ReadDword(n * 4); }
// The vectors of the sixteen lines, and 30h, which line 200 would reach through AL alone.
std::vector<std::pair<unsigned, unsigned>> IrqVectors() {
    std::vector<std::pair<unsigned, unsigned>> v;
    for (unsigned n = 0x08; n <= 0x0F; ++n) v.emplace_back(n, Vector(n));
    for (unsigned n = 0x70; n <= 0x77; ++n) v.emplace_back(n, Vector(n));
    v.emplace_back(0x30, Vector(0x30));
    return v;
}

void CardWrite(unsigned port, unsigned value) {
    // Recorded before the mask below, so a value wider than a byte would show up in the
    // comparison.
    model.writes.emplace_back(port, value);
    value &= 0xFF;
    // Forcing FFh makes the program read back something other than the 5Ah it wrote, as from an
    // empty port.
    if (model.uart && port == model.uart + 7 && !model.scratch_kept) fz_set_port(port, 0xFF);
    if (model.uart && port == model.uart + 1) {
        if (value) {
            // The vectors are sampled before the line rises, so they show whether the handler was
            // in place by the time the interrupt was asked for. A later request overwrites the
            // sample.
            model.vector_when_asked = Vector(model.watch_vector);
            model.vectors_low = IrqVectors();
        }
        // The line follows IER while OUT2 (MCR bit 3) gates it.
        if (!value) fz_set_line(model.uart_line, 0);
        else if (model.uart_raises && fz_port(model.uart + 4) & 0x08) fz_set_line(model.uart_line, 1);
    }
    if (model.ide && port == model.ide + 3 && !model.sector_kept) fz_set_port(port, 0xFF);
    // 20h is the ATA command to read sectors. The status is set before the line rises, so that a
    // handler reading it at once finds the final value.
    if (model.ide && port == model.ide + 7 && value == 0x20) {
        model.vector_when_asked = Vector(model.watch_vector);
        fz_set_port(port, model.ide_status);
        fz_set_line(model.ide_line, 1);
    }
}

// These texts are the program's own and are compared byte for byte. Each starts with a new line,
// so a case can be put together by joining prompts and typed lines in the order they appear.
const std::string kMenu =
    "\r\n 1-inp, 2-outp, 3-memr, 4-memw, ...  ESC to exit\r\n s-ser port tst, d-disk tst  -> ";
const std::string kSerialPort = "\r\n type serial i/o port addr (2f8/3f8/6f8/7f8) -> ";
const std::string kSerialIrq = "\r\n type serial irq (3/4) -> ";
// Both prompts of one pass. The keys that answer them are not echoed, so nothing stands between
// the two.
const std::string kGenerate = "\r\n --- push a key to generate irq ---\r\n --- push a key to clear irq ---";
const std::string kSerialOk = "\r\n !!! ok - ser i/o, irq !!!";
const std::string kSerialNone = "\r\n !!! err - ser irq not generated";
const std::string kDiskPort = "\r\n type disk i/o port addr (170/1f0/570/5f0) -> ";
const std::string kDiskIrq = "\r\n type disk irq (14/15) -> ";
const std::string kResults = "\r\n --- push a key to get results ---";
const std::string kPortPrompt = "\r\n type port addr -> ";
const std::string kDataPrompt = "\r\n type data -> ";
const std::string kMemPrompt = "\r\n type mem addr -> ";

class KinprobeRun {
public:
    // The model and the typist are global and would otherwise carry over from the case before.
    KinprobeRun() {
        dir.WriteFile("KINPROBE.COM", BuiltProgram("KINPROBE.COM"));
        model = CardModel{};
        script.clear();
        typed = 0;
        spare_keys = 0;
    }
    ~KinprobeRun() {
        // The hook goes first, so that nothing done by the reset is added to the model's record.
        fz_set_write_hook(nullptr);
        ZEL_ResetForTests();
        MACHINE_SetDefaultHostClock();
    }

    // Runs the command line with the keys typed, the card set up by `card` (none: no library).
    void Run(const std::string& command, const std::string& keys, const std::function<void()>& card) {
        // The start-up commands mount the scratch directory, run the program and leave the shell,
        // which is what makes SHELL_Start return.
        machine_ = MACHINE_Build("[cpu]\ncore=normal\ncycles=fixed 3000\n[autoexec]\nmount c " + dir.Path() +
                                 "\nc:\n" + command + "\nexit\n");
        MACHINE_SetHostClock({Ticks, Sleep1ms});
        if (card) {
            // The card is described after the reset, which would wipe it, and before the library
            // is loaded, so that it is found complete.
            fz_reset();
            card();
            fz_set_write_hook(CardWrite);
            // A failed assertion leaves Run but not the test that called it, whose own checks then
            // still run.
            ASSERT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL), 1);
            for (int i = 0; i < 64; ++i) ZelPoll();   // connected before the program starts
            ASSERT_TRUE(zel_init);
            // Drops the calls made while connecting, so that the counts in the tests are those of
            // the guest's run.
            fz_clear_log();
        }
        // Runs once the machine exists and before the shell starts, the place for changes to
        // emulated devices.
        if (before_shell) before_shell();
        // Taken as late as possible: this is the state that a program restoring its vectors must
        // leave behind.
        vectors_before = IrqVectors();
        script = Keys(keys);
        // The first key comes after one second of emulated time. An empty script queues no typist,
        // so input redirected from a file gets no spare keys either.
        if (!script.empty()) PIC_QueueEvent(TypeNext, 0, 1000);
        try {
            SHELL_Start();
        } catch (int) {
            ADD_FAILURE() << "the program took no more keys";
        }
        // Too few keys taken and too many wanted are reported separately, as a transcript alone
        // could hide either.
        EXPECT_EQ(typed, script.size()) << "keys left untyped";
        EXPECT_EQ(spare_keys, 0u) << "the program wanted more keys than the script has";
    }

    // OUT.TXT with its banner line checked and taken off: the segments are the program's own.
    std::string Transcript() const {
        const std::string out = dir.ReadFile("OUT.TXT");
        static const std::string kBanner = "\r\n !!! Zel Technologies - 16bit test application\r\n";
        // The three segments in hex, each after its label; the rest must follow as the program prints it.
        size_t at = kBanner.size();
        // Moves past the label and its digits when they match. Upper-case hex is refused, because
        // the program prints lower case: " cs==1a2b" gives 1A2Bh.
        auto segment = [&](const char* label, unsigned long& value) {
            const size_t n = std::strlen(label);
            if (out.compare(at, n, label) != 0) return false;
            at += n;
            const size_t start = at;
            while (at < out.size() && std::isxdigit(static_cast<unsigned char>(out[at])) && !std::isupper(static_cast<unsigned char>(out[at]))) ++at;
            if (at == start) return false;
            value = std::stoul(out.substr(start, at - start), nullptr, 16);
            return true;
        };
        unsigned long cs = 0, ds = 0, es = 0;
        // The calls run left to right and stop at the first mismatch, so each label is looked for
        // where the number before it ended. 8 is the length of the closing text, which the return
        // skips as well.
        if (out.compare(0, kBanner.size(), kBanner) != 0 || !segment(" cs==", cs) || !segment(", ds=", ds) ||
            !segment(", es=", es) || out.compare(at, 8, ", ip=6f ") != 0) {
            ADD_FAILURE() << "no banner in: " << out;
            // The whole text is returned so that the caller's comparison also shows what was
            // printed.
            return out;
        }
        EXPECT_GT(ds, cs) << "separate code and data segments";
        EXPECT_EQ(ds, es);
        return out.substr(at + 8);
    }

    // (port, value) of every write to the card's ports, all of them bytes.
    static std::vector<std::pair<unsigned, unsigned>> CardWrites() {
        // Word writes are ruled out, and the hook must have seen as many byte writes as the card
        // logged, so the list returned is complete.
        EXPECT_EQ(fz_calls(FZ_OUT16), 0u);
        EXPECT_EQ(fz_calls(FZ_OUT8), model.writes.size());
        return model.writes;
    }

    HostScratchDir dir;
    std::vector<std::pair<unsigned, unsigned>> vectors_before;
    void (*before_shell)() = nullptr;

private:
    std::unique_ptr<MachineBuilder> machine_;
};

using Writes = std::vector<std::pair<unsigned, unsigned>>;

void Uart3f8() {
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_ports(0x3F8, 0x3FF);
    fz_claim_line(4);
    model.uart = 0x3F8;
    model.uart_line = 4;
    model.watch_vector = 0x0C;
}

TEST(Kinprobe, SerialTestTwoPassesEndedByEscAtClearIrqThenTheVectorIsRestored) {
    KinprobeRun run;
    // The first two x keys make one full pass. The third starts another, the first ESC answers its
    // clear prompt and returns to the menu, and the second ESC leaves the program.
    run.Run("KINPROBE > OUT.TXT", std::string("s3f8\r4\rxxx") + kEsc + kEsc, Uart3f8);
    EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + "3f8\r" + kSerialIrq + "4\r" + kGenerate + kSerialOk +
                                    kGenerate + kSerialOk + kMenu);
    // The 5Ah probes the scratch register, 08h sets OUT2 so that the line can rise, and each pass
    // writes 07h to ask for the interrupt and 00h to clear it.
    EXPECT_EQ(KinprobeRun::CardWrites(),
              (Writes{{0x3FF, 0x5A}, {0x3FC, 0x08}, {0x3F9, 0x07}, {0x3F9, 0x00}, {0x3F9, 0x07}, {0x3F9, 0x00}}));
    EXPECT_NE(model.vector_when_asked, run.vectors_before[4].second) << "vector 0Ch hooked";
    EXPECT_EQ(IrqVectors(), run.vectors_before) << "every vector restored";
}

TEST(Kinprobe, SerialCardThatKeepsNoScratchOrRaisesNoLine) {
    {
        KinprobeRun run;
        // The port is refused before a line is asked for, so the ESC after it already answers the
        // menu.
        run.Run("KINPROBE > OUT.TXT", std::string("s3f8\r") + kEsc, [] {
            Uart3f8();
            model.scratch_kept = false;
        });
        EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + "3f8\r" + "\r\n !!! err - ser not present" + kMenu);
        EXPECT_EQ(KinprobeRun::CardWrites(), (Writes{{0x3FF, 0x5A}}));
        EXPECT_EQ(IrqVectors(), run.vectors_before);
    }
    {
        KinprobeRun run;
        run.Run("KINPROBE > OUT.TXT", std::string("s3f8\r4\rx") + kEsc + kEsc, [] {
            Uart3f8();
            // The register test passes and the vector is hooked, but no interrupt arrives, so this
            // covers the path where the program gives up waiting and still has to restore.
            model.uart_raises = false;
        });
        EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + "3f8\r" + kSerialIrq + "4\r" + kGenerate + kSerialNone + kMenu);
        EXPECT_EQ(IrqVectors(), run.vectors_before);
    }
}

TEST(Kinprobe, DiskTestHooksTheLinesVectorAndJudgesOnlyTheErrorBit) {
    struct Case {
        unsigned line, status;
        bool sector_kept;
        std::string verdict;
    };
    // 51h differs from 50h in bit 0, the error bit, and adds a read error after the interrupt's
    // success. 52h sets bit 1 instead and must change nothing.
    const Case cases[] = {
        {14, 0x50, true, "\r\n !!! ok - disk i/o, irq !!!"},
        {15, 0x51, true, "\r\n !!! ok - disk i/o, irq !!!\r\n !!! err - disk read"},
        {14, 0x52, true, "\r\n !!! ok - disk i/o, irq !!!"},   // bit 1 is the index pulse
        {14, 0x50, false, "\r\n !!! err - disk not present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " status " << std::hex << c.status);
        KinprobeRun run;
        const std::string line = std::to_string(c.line);
        // A card that fails the register test gets no question about its line, so those keys are
        // left out; typed anyway, they would reach the menu.
        run.Run("KINPROBE > OUT.TXT", c.sector_kept ? "d1f0\r" + line + "\rxx" + kEsc : std::string("d1f0\r") + kEsc,
                [&c] {
                    fz_plug(0, ZEL_TYPE_MORLIN);
                    fz_claim_ports(0x1F0, 0x1F7);
                    fz_claim_line(c.line);
                    model.ide = 0x1F0;
                    model.ide_line = c.line;
                    model.ide_status = c.status;
                    model.sector_kept = c.sector_kept;
                    model.watch_vector = c.line + 0x68;
                });
        // Read after the run, when the program has ended. It stands for the original vector
        // because the comparison at the end of the loop proves the vectors unchanged.
        const uint32_t before = Vector(c.line + 0x68);
        if (!c.sector_kept) {
            EXPECT_EQ(run.Transcript(), kMenu + kDiskPort + "1f0\r" + c.verdict + kMenu);
            EXPECT_EQ(KinprobeRun::CardWrites(), (Writes{{0x1F3, 0x5A}}));
            continue;
        }
        EXPECT_EQ(run.Transcript(), kMenu + kDiskPort + "1f0\r" + kDiskIrq + line + "\r" + kResults + kResults +
                                        c.verdict + kMenu);
        // After the 5Ah probe come a count of 1, sector 1, cylinder 0 in two bytes, drive and head
        // A0h, and the read command last, as it starts the transfer.
        EXPECT_EQ(KinprobeRun::CardWrites(), (Writes{{0x1F3, 0x5A}, {0x1F2, 1}, {0x1F3, 1}, {0x1F4, 0}, {0x1F5, 0},
                                                     {0x1F6, 0xA0}, {0x1F7, 0x20}}));
        EXPECT_NE(model.vector_when_asked, before) << "vector " << std::hex << c.line + 0x68 << "h hooked";
        EXPECT_EQ(IrqVectors(), run.vectors_before);
    }
}

// Formats 128 words, 256 bytes, as the program prints them. word receives a byte address, so it
// advances by 2. Each entry is six characters, comma and space included.
std::string Dump(const std::function<unsigned(unsigned)>& word, uint32_t from) {
    std::string s;
    char text[8];
    for (unsigned i = 0; i < 128; ++i) {
        std::snprintf(text, sizeof(text), "%04x, ", word(from + 2 * i));
        s += text;
    }
    return s;
}

TEST(Kinprobe, MemoryItemsReachCardPagesAboveFFFFhAndKeepTheSplitBelow) {
    KinprobeRun run;
    // Two dumps, then a write. 100000h lies beyond the first megabyte and is asked for again, so
    // d0010 answers the second prompt and beef the data prompt.
    run.Run("KINPROBE > OUT.TXT", std::string("3d0000\r38000\r4100000\rd0010\rbeef\r") + kEsc, [] {
        fz_plug(0, ZEL_TYPE_MORLIN);
        fz_claim_page(0xD0);
        // Neighbouring bytes differ, so swapped or shifted reads would show: the first bytes are
        // 03h and 0Ah, and the first word is 0A03h.
        for (unsigned i = 0; i < 0x1000; ++i) fz_set_mem(0xD0000 + i, (i * 7 + 3) & 0xFF);   // as pattern below
    });
    const auto card_word = [](unsigned a) { return fz_mem(a) | fz_mem(a + 1) << 8; };
    const auto pattern = [](unsigned i) { return (i * 7 + 3) & 0xFF; };
    // Computed from the pattern and not read back from the card, whose word at D0010h has been
    // overwritten by the end of the run.
    const std::string card_dump = Dump([&](unsigned i) { return pattern(i) | pattern(i + 1) << 8; }, 0);
    // An address of four digits is expected in segment F000h, so 8000 shows the memory at F8000h.
    const std::string rom_dump = Dump([](unsigned a) { return unsigned(MEMORY_ReadWord(a)); }, 0xF8000);
    EXPECT_EQ(run.Transcript(), kMenu + kMemPrompt + "d0000\r" + "\r\n memory d0000 -> " + card_dump + kMenu +
                                    kMemPrompt + "8000\r" + "\r\n memory 8000 -> " + rom_dump + kMenu + kMemPrompt +
                                    "100000\r" + kMemPrompt + "d0010\r" + kDataPrompt + "beef\r" + kMenu);
    EXPECT_EQ(card_word(0xD0010), 0xBEEFu);
    EXPECT_EQ(GuestMemoryBase[0xD0010] | GuestMemoryBase[0xD0011] << 8, 0xBEEF) << "written to emulated memory too";
    EXPECT_EQ(fz_calls(FZ_WR16), 1u);
    // Just the 128 words of the first dump: the one at F8000h and the write must not cause reads
    // from the card.
    EXPECT_EQ(fz_calls(FZ_RD16), 128u);
}

TEST(Kinprobe, PortItemsReadAndWriteTheTypedPort) {
    KinprobeRun run;
    // Item 1 reads port 300h, which holds 3Ch. Item 2 is given 1a5 for port 301h, of which only
    // the low byte A5h may reach the card.
    run.Run("KINPROBE > OUT.TXT", std::string("1300\r2301\r1a5\r") + kEsc, [] {
        fz_plug(0, ZEL_TYPE_MORLIN);
        fz_claim_ports(0x300, 0x307);
        fz_set_port(0x300, 0x3C);
    });
    EXPECT_EQ(run.Transcript(), kMenu + kPortPrompt + "300\r" + "\r\n inp ( 300 ) = 3c" + kMenu + kPortPrompt +
                                    "301\r" + kDataPrompt + "1a5\r" + kMenu);
    EXPECT_EQ(fz_calls(FZ_IN8), 1u);
    EXPECT_EQ(KinprobeRun::CardWrites(), (Writes{{0x301, 0xA5}}));
}

TEST(Kinprobe, OnlyLinesTheBridgePassesOnAreTaken) {
    KinprobeRun run;
    run.Run("KINPROBE > OUT.TXT", std::string("s3f8\r0\r200\r4\rx") + kEsc + kEsc, Uart3f8);
    EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + "3f8\r" + kSerialIrq + "0\r" + kSerialIrq + "200\r" + kSerialIrq +
                                    "4\r" + kGenerate + kSerialOk + kMenu);
    // Compared with the sample taken when the interrupt was asked for, because a vector hooked and
    // restored again would not show at the end.
    EXPECT_EQ(model.vectors_low[0], run.vectors_before[0]) << "vector 08h untouched";
    EXPECT_EQ(model.vectors_low.back(), run.vectors_before.back()) << "vector 30h untouched";
    EXPECT_NE(model.vector_when_asked, run.vectors_before[4].second);
    EXPECT_EQ(IrqVectors(), run.vectors_before);
}

TEST(Kinprobe, PortOfItemOneSkipsTheSerialSetUp) {
    KinprobeRun run;
    // The port typed for item 1 is still set when s is pressed, so the program goes straight to
    // the interrupt prompts. It then writes neither the scratch register nor OUT2, and without
    // OUT2 the model keeps the line low.
    run.Run("KINPROBE > OUT.TXT", std::string("13f8\rsx") + kEsc + kEsc, Uart3f8);
    EXPECT_EQ(run.Transcript(), kMenu + kPortPrompt + "3f8\r" + "\r\n inp ( 3f8 ) = 0" + kMenu + kGenerate + kSerialNone + kMenu);
    EXPECT_EQ(KinprobeRun::CardWrites(), (Writes{{0x3F9, 0x07}, {0x3F9, 0x00}}));
    EXPECT_EQ(model.vectors_low, run.vectors_before) << "no vector hooked";
}

TEST(Kinprobe, CtrlCEndsTheProgramWithTheHookedVectorRestored) {
    KinprobeRun run;
    // Ctrl-C comes at the first prompt, when the vector is hooked but no interrupt has been asked
    // for, hence no write to 3F9h. No ESC is needed after it, and a spare key would fail the run.
    run.Run("KINPROBE > OUT.TXT", std::string("s3f8\r4\r") + kCtrlC, Uart3f8);
    EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + "3f8\r" + kSerialIrq + "4\r" +
                                    "\r\n --- push a key to generate irq ---");
    EXPECT_EQ(KinprobeRun::CardWrites(), (Writes{{0x3FF, 0x5A}, {0x3FC, 0x08}}));
    EXPECT_EQ(IrqVectors(), run.vectors_before) << "vector 0Ch restored";
}

TEST(Kinprobe, WithoutACardComOnesInterruptIsSeenOnceForWantOfAnEoi) {
    KinprobeRun run;
    run.before_shell = [] { PIC_MaskIRQ(4, false); };
    run.Run("KINPROBE > OUT.TXT", std::string("s3f8\r4\rxxx") + kEsc + kEsc, nullptr);
    EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + "3f8\r" + kSerialIrq + "4\r" + kGenerate + kSerialOk +
                                    kGenerate + kSerialNone + kMenu);
    EXPECT_EQ(IrqVectors(), run.vectors_before);
}

TEST(Kinprobe, RedirectedInputGivesKeysAndLinesAndItsEndEndsTheProgram) {
    KinprobeRun run;
    // The literal is split after the ESC because the digits of 13ff would otherwise be read as
    // part of the hex escape.
    run.dir.WriteFile("KEYS.TXT", "s3f8\r\n4\r\nx\x1b" "13ff\r\n");
    run.Run("KINPROBE < KEYS.TXT > OUT.TXT", "", [] {
        Uart3f8();
        model.uart_raises = false;
    });
    // Lines read from a file are not echoed, so the prompts follow each other directly. Port 3FFh
    // still holds the 5Ah of the serial test's probe.
    EXPECT_EQ(run.Transcript(), kMenu + kSerialPort + kSerialIrq + kGenerate + kSerialNone + kMenu + kPortPrompt +
                                    "\r\n inp ( 3ff ) = 5a" + kMenu);
    EXPECT_NE(model.vector_when_asked, run.vectors_before[4].second) << "vector 0Ch hooked";
    EXPECT_EQ(IrqVectors(), run.vectors_before) << "and restored at the end of input";
}

TEST(Kinprobe, GetNumbGenIntAndWordPortsBuiltFromKinprobesSource) {
    KinprobeRun run;
    // A second program beside KINPROBE.COM, which the constructor puts there in any case. It
    // prints its own results without the banner, so the file is compared whole and Transcript is
    // not used.
    run.dir.WriteFile("ROUTINES.COM", BuiltProgram("ROUTINES.COM"));
    run.Run("ROUTINES > OUT.TXT", "", [] {
        fz_plug(0, ZEL_TYPE_MORLIN);
        fz_claim_ports(0x300, 0x307);
    });
    EXPECT_EQ(run.dir.ReadFile("OUT.TXT"),
              "GetNumb 3f8 102 a0 0\r\ngen_int cnt=2 handler=isr\r\nrestored yes\r\ninw beef\r\n");
    // One word write and one word read must reach the card as single calls, not split into bytes.
    EXPECT_EQ(fz_calls(FZ_OUT16), 1u);
    EXPECT_EQ(fz_calls(FZ_IN16), 1u);
}

}  // namespace
