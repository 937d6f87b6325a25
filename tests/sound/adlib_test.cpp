// The OPL module through its ports on the device machine: detection, timers, the three modes,
// the idle switch-off, the emulator choice and the raw capture files.
#include "sound/adlib.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config_support.h"
#include "chipset/memory.h"
#include "machine/config.h"
#include "processor/cpu.h"
#include "processor/guest_run.h"
#include "sound/capture.h"
#include "sound/cms.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

namespace {

// A machine whose Sound Blaster creates the OPL module of that kind; more settings of the
// "sblaster" section after it, other sections before.
std::string Machine(AdlibCreateValue v, const std::string& sblaster = "", const std::string& before = "") {
    // A value other than Opl2 and DualOpl2 falls through to "opl3". The extra settings come after
    // the oplmode line, so they land in the same section.
    const char* mode = v == AdlibCreateValue::Opl2 ? "opl2" : v == AdlibCreateValue::DualOpl2 ? "dualopl2" : "opl3";
    return before + "[mixer]\nnosound=true\n[sblaster]\noplmode=" + mode + "\n" + sblaster;
}

// Selects the register through the address port, then writes its value through the data port one
// above. The register number is a byte here, so bank 1 is reached by the choice of port (222h or
// 38Ah), not by a number above FFh.
void Reg(uint32_t port, uint32_t reg, uint8_t value) {
    IO_WriteByte(port, reg);
    IO_WriteByte(port + 1, value);
}

// Both banks lie in one array: index 0A0h is register A0h of bank 0, 1A0h the same register of
// bank 1.
const uint8_t* Cache() { return ADLIB_View().cache; }

// Each mode goes through the same port reads and the same three timer runs; only the low status
// bits and the set of answering ports differ.
TEST(AdlibModule, StatusPortsAndTheTimerDetectionByMode) {
    struct Case {
        AdlibCreateValue value;
        uint8_t low;                       // status low bits
        std::vector<uint32_t> status;      // ports reading the status
        std::vector<uint32_t> ones;        // installed ports reading FFh
        bool sb_ports;                     // sbbase..+3 installed
    } cases[] = {
        {AdlibCreateValue::Opl2, 0x06, {0x388, 0x228}, {0x389, 0x38A, 0x38B}, false},
        {AdlibCreateValue::DualOpl2, 0x06, {0x388, 0x38A, 0x220, 0x222, 0x228}, {0x389, 0x38B, 0x221, 0x223}, true},
        {AdlibCreateValue::Opl3, 0x00, {0x388, 0x220, 0x228}, {0x389, 0x38A, 0x38B, 0x222}, true},
    };
    for (const Case& c : cases) {
        DeviceMachine m(Machine(c.value));
        SCOPED_TRACE(static_cast<int>(c.value));
        for (uint32_t p : c.status) EXPECT_EQ(IO_ReadByte(p), c.low) << std::hex << p;
        for (uint32_t p : c.ones) EXPECT_EQ(IO_ReadByte(p), 0xFF) << std::hex << p;
        // Equal read handlers at 220h and 388h mean the module sits on the base ports too. In
        // plain OPL2 mode they must differ.
        EXPECT_EQ(IO_ReadProcAt(0x220, 0) == IO_ReadProcAt(0x388, 0), c.sb_ports);
        // The detection as games do it: stop and reset the timers, load one, start it, wait;
        // the status before and after the timer's period.
        struct Timer {
            uint8_t reg, count, start;
            double before, after;
            uint8_t flags;
        } timers[] = {
            {0x02, 0xFF, 0x21, 0.070, 0.081, 0xC0},   // timer 1: 80 us
            {0x02, 0xFF, 0x41, 0.070, 0.200, 0x00},   // masked: the flag never shows
            {0x03, 0xFE, 0x42, 0.630, 0.650, 0xA0},   // timer 2: 2 x 320 us
        };
        for (const Timer& t : timers) {
            // 60h stops and masks both timers, 80h then clears their flags, so an expiry from the
            // previous case can't show up in this one.
            Reg(0x388, 0x04, 0x60);
            Reg(0x388, 0x04, 0x80);
            EXPECT_EQ(IO_ReadByte(0x388), c.low);
            Reg(0x388, t.reg, t.count);
            // Read before the start write, so both waits count from the moment the timer starts.
            // Count FFh leaves 256 - 255 = 1 step of 80 us, due at 0.080 ms, between the checks at
            // 0.070 and 0.081.
            const double start = PIC_CurrentMs();
            Reg(0x388, 0x04, t.start);
            DeviceMachine::AdvanceTo(start + t.before);
            EXPECT_EQ(IO_ReadByte(0x388), c.low);
            DeviceMachine::AdvanceTo(start + t.after);
            // Bit 7 says that some timer expired, bit 6 is timer 1 and bit 5 timer 2. On an OPL2
            // the low bits stay in the result: C0h | 06h = C6h.
            EXPECT_EQ(IO_ReadByte(0x388), t.flags | c.low) << std::hex << int(t.start);
        }
        // Timer registers never reach the emulator or the cache.
        EXPECT_EQ(Cache()[2] | Cache()[3] | Cache()[4], 0);
    }
}

TEST(AdlibModule, ClearingTheFlagsKeepsTheTimerOnItsPeriodGrid) {
    DeviceMachine m(Machine(AdlibCreateValue::Opl3));
    Reg(0x388, 0x02, 0x00);   // 256 x 80 us = 20.48 ms
    const double start = PIC_CurrentMs();
    Reg(0x388, 0x04, 0x01);
    // The first expiry, at 20.48 ms, is past. The next falls at 2 x 20.48 = 40.96 ms, counted from
    // the start and not from the clearing at 25 ms, which would give 45.48 ms. Hence the pair of
    // reads at 40.9 and 41.0.
    DeviceMachine::AdvanceTo(start + 25);
    EXPECT_EQ(IO_ReadByte(0x388), 0xC0);
    Reg(0x388, 0x04, 0x80);
    EXPECT_EQ(IO_ReadByte(0x388), 0x00);
    DeviceMachine::AdvanceTo(start + 40.9);
    EXPECT_EQ(IO_ReadByte(0x388), 0x00);
    DeviceMachine::AdvanceTo(start + 41.0);
    EXPECT_EQ(IO_ReadByte(0x388), 0xC0);
}

TEST(AdlibModule, DualModeSplitsTheChipsIntoTheTwoBanksAndTheTwoSides) {
    DeviceMachine m(Machine(AdlibCreateValue::DualOpl2));
    EXPECT_EQ(ADLIB_View().mode, Adlib::Mode::DualOpl2);
    EXPECT_EQ(Cache()[0x105], 1);   // the emulator runs in OPL3 mode
    // Port 388h writes to both chips. The low four bits of 3Fh are kept and the high four
    // replaced: 5Fh has output bits 4 and 6, AFh has bits 5 and 7, so the chips sound on opposite
    // sides.
    Reg(0x388, 0xC0, 0x3F);
    EXPECT_EQ(Cache()[0xC0], 0x5F);
    EXPECT_EQ(Cache()[0x1C0], 0xAF);
    // The waveform is cut to two bits, as an OPL2 has four waveforms. Without the cut, the
    // emulator in OPL3 mode would take the higher numbers as its additional ones.
    Reg(0x388, 0xE0, 0xFF);
    EXPECT_EQ(Cache()[0xE0], 0x03);
    EXPECT_EQ(Cache()[0x1E0], 0x03);
    // Neither chip's register 05h may reach 105h: a guest clearing it would take the emulator out
    // of OPL3 mode and bank 1, the second chip, with it.
    Reg(0x388, 0x05, 0x00);
    Reg(0x222, 0x05, 0x00);
    EXPECT_EQ(Cache()[0x105], 1);
    EXPECT_EQ(Cache()[0x005], 0);
    Reg(0x222, 0xA0, 0x44);   // chip 1 alone
    EXPECT_EQ(Cache()[0x1A0], 0x44);
    EXPECT_EQ(Cache()[0x0A0], 0x00);
    Reg(0x220, 0xA1, 0x55);   // chip 0 alone
    EXPECT_EQ(Cache()[0x0A1], 0x55);
    EXPECT_EQ(Cache()[0x1A1], 0x00);
    // Each chip has its own timers: chip 1's runs, chip 0's does not.
    Reg(0x222, 0x02, 0xFF);
    Reg(0x222, 0x04, 0x01);
    // Longer than the one step of 80 us that count FFh gives, so chip 1's timer has expired by the
    // reads.
    DeviceMachine::Advance(0.1);
    EXPECT_EQ(IO_ReadByte(0x38A), 0xC6);
    EXPECT_EQ(IO_ReadByte(0x388), 0x06);
}

TEST(AdlibModule, Opl3ModeReachesBankOneThroughTheSecondAddressPort) {
    DeviceMachine m(Machine(AdlibCreateValue::Opl3));
    Reg(0x222, 0xA0, 0x11);   // bank 0 while the OPL3 bit is clear
    EXPECT_EQ(Cache()[0x0A0], 0x11);
    // Address 05h through the second port means 105h even while the OPL3 bit is clear, although
    // A0h through that port went to bank 0 just before. Otherwise the bit could not be set by this
    // route.
    Reg(0x222, 0x05, 0x01);
    EXPECT_EQ(Cache()[0x105], 1);
    Reg(0x222, 0xA0, 0x22);
    Reg(0x222, 0x04, 0x3F);   // 104h is no timer register
    Reg(0x222, 0x02, 0x77);
    EXPECT_EQ(Cache()[0x1A0], 0x22);
    EXPECT_EQ(Cache()[0x104], 0x3F);
    EXPECT_EQ(Cache()[0x102], 0x77);
    // The value from before the switch stays: with the bit set, the second port's write went to
    // 1A0h alone.
    EXPECT_EQ(Cache()[0x0A0], 0x11);
}

TEST(AdlibModule, TheChannelGoesOffThirtySecondsAfterTheLastWriteUnlessANoteIsHeld) {
    DeviceMachine m(Machine(AdlibCreateValue::Opl2));
    SoundChannel* fm = MIXER_FindChannel("FM");
    ASSERT_NE(fm, nullptr);
    EXPECT_FALSE(fm->enabled);
    Reg(0x388, 0xA0, 0x44);
    // Bit 5 of B0h is the key. 32h and the later 12h differ in that bit only, so pitch and block
    // stay the same.
    Reg(0x388, 0xB0, 0x32);   // key on
    EXPECT_TRUE(fm->enabled);
    DeviceMachine::Advance(31000);
    EXPECT_TRUE(fm->enabled) << "a held note keeps it on";
    // The key-off write itself restarts the countdown: after 29900 ms the channel is still on,
    // after 30100 ms it is off.
    Reg(0x388, 0xB0, 0x12);   // key off
    DeviceMachine::Advance(29900);
    EXPECT_TRUE(fm->enabled);
    DeviceMachine::Advance(200);
    EXPECT_FALSE(fm->enabled);
    // An address write without data is enough to wake the channel.
    IO_WriteByte(0x388, 0x20);
    EXPECT_TRUE(fm->enabled);
}

// Plays the same note under each emulator and rate. The rate is held to 8000..49716 Hz, so zero
// and negative settings give 8000 and huge ones 49716.
TEST(AdlibModule, TheEmulatorChoiceAndTheHeldRateBothPlayA4) {
    struct Case {
        const char* settings;
        bool compat;
        uint32_t rate;
    } cases[] = {
        {"oplemu=compat\n", true, 44100},
        {"oplemu=fast\noplrate=49716\n", false, 49716},
        {"oplrate=0\n", false, 8000},
        {"oplrate=-5\noplemu=compat\n", true, 8000},
        {"oplrate=400000000\n", false, 49716},
        {"oplrate=2000000000\noplemu=compat\n", true, 49716},
    };
    for (const Case& c : cases) {
        // Declared before the machine, so the directory outlives it: the machine, which has its
        // captures there, is destroyed first.
        ScratchDir dir;
        DeviceMachine m(Machine(AdlibCreateValue::Opl3, c.settings, "[velmor]\ncaptures=" + dir.path() + "\n"));
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(ADLIB_View().compat, c.compat);
        EXPECT_EQ(ADLIB_View().rate, c.rate);
        Reg(0x388, 0x20, 0x01);
        // Level 3Fh is the strongest attenuation, which all but silences the modulator and leaves
        // the carrier at 23h, 43h and 63h to play a plain sine.
        Reg(0x388, 0x40, 0x3F);
        Reg(0x388, 0x23, 0x21);
        Reg(0x388, 0x43, 0x00);
        Reg(0x388, 0x63, 0xF0);
        Reg(0x388, 0xA0, 0x44);
        // The number is 244h: 44h from A0h and the low two bits of 32h above it. 580 x 49716 /
        // 2^(20 - 4) is 440 Hz. That formula uses the chip's own rate, so the pitch must not move
        // with oplrate.
        Reg(0x388, 0xB0, 0x32);   // 580 at block 4: 440 Hz
        const WaveFile w = WAVE_Record(dir.path(), 300);
        ASSERT_TRUE(w.ok);
        // The tolerance is one percent, so a chip pitched by the output rate would be caught:
        // 44100 in place of 49716 shifts the note by about 11 percent.
        EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 440.0, 4.4);
        EXPECT_GT(WAVE_Peak(w.left), 2000);
    }
}

// The configuration lowers the choices; the module itself compares exactly (a hand-made section
// here, whose module takes the place of the Sound Blaster's).
TEST(AdlibModule, OnlyTheExactTextCompatSelectsTheCompatEmulator) {
    DeviceMachine m("[mixer]\nnosound=true\n");
    for (const char* emu : {"Compat", "COMPAT", "compat ", "compat"}) {
        // Built by hand so that the text reaches the module as written, capitals and trailing
        // space included.
        Section_prop sec("sblaster");
        sec.NewHex("sbbase", 0x220);
        sec.NewInt("oplrate", 44100);
        sec.NewString("oplemu", emu);
        ADLIB_Create(&sec, AdlibCreateValue::Opl2);
        EXPECT_EQ(ADLIB_View().compat, std::string(emu) == "compat") << emu;
        // Takes the module down while its section still exists; the section ends with this pass
        // and the next pass creates the module anew.
        ADLIB_Teardown(&sec);
    }
}

TEST(AdlibModule, ARequestIsServedInPiecesOfAtMost512FramesByTheFastEmulator) {
    for (const char* emu : {"fast", "compat"}) {
        // Mixer and module run at the same rate, so one generated frame counts as one finished
        // frame and the sizes can be compared directly.
        DeviceMachine m(Machine(AdlibCreateValue::Opl2, std::string("oplrate=44100\noplemu=") + emu + "\n",
                                "[mixer]\nrate=44100\n"));
        SoundChannel* fm = MIXER_FindChannel("FM");
        const uint64_t before = fm->done;
        ADLIB_Render(1000);
        // From one call for 1000 frames the fast emulator delivers 512, and the remaining 488 need
        // another call. The compat one delivers all 1000.
        EXPECT_EQ(fm->done - before, std::string(emu) == "fast" ? 512u : 1000u) << emu;
    }
}

TEST(AdlibModule, BesideTheGameBlasterAnOpl2LeavesItTheFirstFourPorts) {
    DeviceMachine m("[mixer]\nnosound=true\n[sblaster]\nsbtype=sb2\n");   // auto: CMS and an OPL2
    {
        SoundChannel* fm = MIXER_FindChannel("FM");
        SoundChannel* cms = MIXER_FindChannel("CMS");
        ASSERT_NE(fm, nullptr);
        ASSERT_NE(cms, nullptr);
        // Address port 221h, then data port 220h: a Game Blaster write. It must wake CMS and leave
        // FM asleep, which shows that the OPL2 does not answer on these two ports.
        IO_WriteByte(0x221, 0x1C);
        IO_WriteByte(0x220, 0x01);
        EXPECT_TRUE(cms->enabled);
        EXPECT_FALSE(fm->enabled);
        // At 228h the OPL2 does answer, both for this write and for the status read below.
        Reg(0x228, 0xA0, 0x44);
        EXPECT_TRUE(fm->enabled);
        EXPECT_EQ(Cache()[0xA0], 0x44);
        EXPECT_EQ(IO_ReadByte(0x228), 0x06);
        EXPECT_EQ(ADLIB_View().mode, Adlib::Mode::Opl2);
    }
}

// The detection and a note by a guest program on the normal core.
TEST(AdlibModule, AGuestDetectsTheChipByItsTimerAndHoldsA440HzNote) {
    ScratchDir dir;
    DeviceMachine m(Machine(AdlibCreateValue::Opl2, "", "[velmor]\ncaptures=" + dir.path() + "\n"));
    std::ifstream file(std::string(VELMOR_GUEST_DIR) + "/sound/opl_detect.bin", std::ios::binary);
    ASSERT_TRUE(file);
    const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
    // The program is a bare image, copied to linear address 7C00h to match the jump to 0:7C00
    // below.
    std::copy(code.begin(), code.end(), MEMORY_HostBase() + 0x7C00);
    CPU_Reset();
    // Comes after the reset, which sets a start address of its own.
    CPU_FarJump(false, 0, 0x7C00, 0);
    CPU_SetCore(CORE_NORMAL);
    ASSERT_TRUE(RunGuestUntilHalt(100));
    // The guest leaves its status reads here: two without a flag, then one with timer 1's flag,
    // 06h | C0h = C6h.
    EXPECT_EQ(MEMORY_ReadByte(0x500), 0x06);
    EXPECT_EQ(MEMORY_ReadByte(0x501), 0x06);
    EXPECT_EQ(MEMORY_ReadByte(0x502), 0xC6);
    EXPECT_GT(MEMORY_ReadWord(0x504), 1u) << "the flag waits for the timer";
    EXPECT_LT(MEMORY_ReadWord(0x504), 0xFFFFu);
    // Recorded after the guest has halted, so the note has to go on in the chip without the
    // program.
    const WaveFile w = WAVE_Record(dir.path(), 300);
    ASSERT_TRUE(w.ok);
    EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 440.0, 4.4);
    EXPECT_GT(WAVE_Peak(w.left), 2000);
}

// ---- raw capture -------------------------------------------------------------------------

std::vector<std::string> VroFiles(const ScratchDir& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".vro") files.push_back(e.path().string());
    // Directory order is unspecified; sorting puts the lower-numbered file first, which the tests
    // with two files rely on.
    std::sort(files.begin(), files.end());
    return files;
}

std::string Config(const ScratchDir& dir, AdlibCreateValue v) { return Machine(v, "", "[velmor]\ncaptures=" + dir.path() + "\n"); }

// A .vro file: header, code map and the pairs given.
std::string Vro(const std::vector<uint8_t>& pairs, uint32_t ms, uint8_t hardware) {
    std::string f = "VLRAWOPL";
    // Numbers are stored low byte first, and a 32-bit one as its low half followed by its high
    // half.
    auto put16 = [&](uint32_t v) { f += static_cast<char>(v & 0xFF); f += static_cast<char>(v >> 8); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    put16(2);
    put16(0);
    // Counts pairs, not bytes: a code and its value make one.
    put32(static_cast<uint32_t>(pairs.size() / 2));
    put32(ms);
    f += static_cast<char>(hardware);
    f += '\0';
    f += '\0';
    // The map holds 5 + 18 x 5 + 9 x 3 = 122 registers with codes 0 to 121. The next two codes,
    // 122 and 123, mark the short and the long pause, and the third byte is the map's length.
    f += static_cast<char>(122);
    f += static_cast<char>(123);
    f += static_cast<char>(122);
    // A register's code is its position in this map: 05h is code 2, 20h is 5, A0h is 5 + 90 = 95,
    // B0h is 96. Bit 7 of the code selects bank 1, so 82h stands for 105h.
    const uint8_t first[5] = {0x01, 0x04, 0x05, 0x08, 0xBD};
    for (uint8_t r : first) f += static_cast<char>(r);
    for (int o : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15})
        for (int base : {0x20, 0x40, 0x60, 0x80, 0xE0}) f += static_cast<char>(base + o);
    for (int j = 0; j < 9; ++j)
        for (int base : {0xA0, 0xB0, 0xC0}) f += static_cast<char>(base + j);
    for (uint8_t b : pairs) f += static_cast<char>(b);
    return f;
}

TEST(RawOplCapture, TheHotKeyArmsAndStopsWithoutAFileWhenNothingPlays) {
    ScratchDir dir;
    DeviceMachine m(Config(dir, AdlibCreateValue::Opl2));
    const std::string log = CapturedLog([] {
        ADLIB_ToggleRawCapture(true);
        ADLIB_ToggleRawCapture(false);   // a release does nothing
        // Frequency and a B0h value without the key bit leave the capture armed, with no file
        // opened.
        Reg(0x388, 0xA0, 0x44);
        Reg(0x388, 0xB0, 0x12);          // no key-on
        EXPECT_TRUE(ADLIB_View().capture_armed);
        ADLIB_ToggleRawCapture(true);
    });
    EXPECT_NE(log.find("Preparing to capture Raw OPL, will start with first note played."), std::string::npos);
    EXPECT_NE(log.find("Stopped Raw OPL capturing."), std::string::npos);
    EXPECT_FALSE(ADLIB_View().capture_armed);
    EXPECT_TRUE(VroFiles(dir).empty());
}

TEST(RawOplCapture, AScriptedStreamGivesTheFileByteForByte) {
    ScratchDir dir;
    DeviceMachine m(Config(dir, AdlibCreateValue::Opl3));
    Reg(0x388, 0x20, 0x21);
    Reg(0x388, 0x40, 0x10);
    Reg(0x388, 0x60, 0xF0);
    Reg(0x388, 0xA0, 0x98);
    Reg(0x388, 0xB1, 0x31);   // a note held before the capture: not in the state
    DeviceMachine::Advance(0.5);   // mid-millisecond, so whole pauses count whole
    ADLIB_ToggleRawCapture(true);
    Reg(0x388, 0xC0, 0x01);   // armed: not recorded, but cached for the state
    Reg(0x388, 0xB0, 0x31);   // the first key-on starts the file
    EXPECT_TRUE(ADLIB_View().capture_open);
    DeviceMachine::Advance(300);
    Reg(0x388, 0xA0, 0x99);
    DeviceMachine::Advance(256);
    Reg(0x388, 0xA0, 0x9A);
    DeviceMachine::Advance(512);
    Reg(0x388, 0xA0, 0x9B);
    // This write and the two after it leave nothing in the file, and the 5 ms pause that follows
    // is stored as its own length.
    Reg(0x388, 0xA0, 0x9B);   // the same value again
    Reg(0x388, 0x02, 0x10);   // a timer register
    Reg(0x388, 0x06, 0x10);   // a register without a code
    DeviceMachine::Advance(5);
    Reg(0x222, 0x05, 0x01);   // bank 1
    Reg(0x222, 0x04, 0x01);   // 104h with the OPL3 bit set: hardware 2
    ADLIB_ToggleRawCapture(true);
    const auto files = VroFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    // Code 122 with value n is a pause of n + 1 ms, code 123 one of (n + 1) x 256 ms. So 300 ms
    // splits into 256 + 44: 123, 0 and 122, 43, while exactly 256 ms still fits the short form as
    // 122, 255.
    const std::vector<uint8_t> pairs = {
        5, 0x21, 6, 0x10, 7, 0xF0, 95, 0x98, 97, 0x01,   // the state, register order
        96, 0x31,                                        // the key-on
        123, 0, 122, 43, 95, 0x99,                       // 300 ms
        122, 255, 95, 0x9A,                              // 256 ms
        123, 1, 95, 0x9B,                                // 512 ms
        122, 4, 0x82, 0x01, 0x81, 0x01,                  // 5 ms, 105h, 104h
    };
    EXPECT_EQ(ScratchDir::Read(files[0]), Vro(pairs, 300 + 256 + 512 + 5, 2));
}

TEST(RawOplCapture, APauseOverThirtySecondsEndsTheFileAndItsKeyOnStartsTheNext) {
    ScratchDir dir;
    DeviceMachine m(Config(dir, AdlibCreateValue::Opl2));
    DeviceMachine::Advance(0.5);
    ADLIB_ToggleRawCapture(true);
    Reg(0x388, 0xA0, 0x44);
    Reg(0x388, 0xB0, 0x31);
    // Exactly the limit, which does not end the file yet; the millisecond after the unchanged
    // write takes the pause over it.
    DeviceMachine::Advance(30000);
    Reg(0x388, 0xB0, 0x31);   // unchanged: nothing recorded, the pause goes on
    DeviceMachine::Advance(1);
    // Ends the first file and, having the key bit set, opens the second at once. That file begins
    // with the state (A0h = 44h) and then this key-on.
    Reg(0x388, 0xB0, 0x32);
    Reg(0x388, 0xA0, 0x45);
    ADLIB_ToggleRawCapture(true);
    const auto files = VroFiles(dir);
    ASSERT_EQ(files.size(), 2u);
    // The length in the header includes the final pause of 30001 ms although no pause pair was
    // written for it.
    EXPECT_EQ(ScratchDir::Read(files[0]), Vro({95, 0x44, 96, 0x31}, 30001, 0));
    EXPECT_EQ(ScratchDir::Read(files[1]), Vro({95, 0x44, 96, 0x32, 95, 0x45}, 0, 0));
}

TEST(RawOplCapture, AKeyOnInBankOneMarksADualOpl2File) {
    ScratchDir dir;
    DeviceMachine m(Config(dir, AdlibCreateValue::DualOpl2));
    ADLIB_ToggleRawCapture(true);
    // B2h has code 95 + 2 x 3 + 1 = 102, and bit 7 marks bank 1.
    Reg(0x222, 0xB2, 0x2A);   // chip 1 alone, channel 2: register 1B2h
    ADLIB_ToggleRawCapture(true);
    const auto files = VroFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    // The state holds 105h = 1 that dual mode set.
    EXPECT_EQ(ScratchDir::Read(files[0]), Vro({0x82, 0x01, 0x80 | 102, 0x2A}, 0, 1));
}

TEST(RawOplCapture, AFailedWriteEndsTheFileAndTheCaptureLoggedOnce) {
    ScratchDir dir;
    DeviceMachine m(Config(dir, AdlibCreateValue::Opl2));
    ADLIB_ToggleRawCapture(true);
    Reg(0x388, 0xB0, 0x31);
    ASSERT_TRUE(ADLIB_View().capture_open);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = 1000;
    // Past the size limit the system sends this signal, which would kill the test by default;
    // ignored, it lets the write fail with an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string log = CapturedLog([] {
        // The value alternates because a repeated one is not recorded. Nearly 6000 pairs of two
        // bytes make about 12000 bytes, far over the limit of 1000.
        for (int i = 0; i < 6000; ++i) Reg(0x388, 0xA0, static_cast<uint8_t>(i & 1));
    });
    // The limit applies to the whole process, so it is restored before the checks and the later
    // tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    const size_t at = log.find("Raw OPL capture write failed");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("Raw OPL capture write failed", at + 1), std::string::npos);
    EXPECT_NE(log.find("Stopped Raw OPL capturing."), std::string::npos);
    EXPECT_FALSE(ADLIB_View().capture_armed);
    const auto files = VroFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(std::filesystem::file_size(files[0]), 1000u);
}

}   // namespace
