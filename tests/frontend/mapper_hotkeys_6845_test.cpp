// The 6845 adapters' hot keys as a user presses them: F11 cycles the Hercules monochrome colours,
// Alt+F11 and F11 turn the CGA composite hue; both have default binds and exist only on their
// own machines.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "chipset/keyboard.h"
#include "frontend/mapper_support.h"
#include "machine/config_support.h"
#include "video/vga.h"

namespace {

using Keys = std::vector<std::pair<int, bool>>;

class MapperHotkeys6845Test : public MapperTest {
protected:
    void Build(const char* machine) {
        // The map file is never written, so the default binds apply. With scan codes off the key
        // symbol decides, which lets Press send scan code 0.
        BuildMapper(std::string("[velmor]\nmachine=") + machine + "\n[sdl]\nusescancodes=false\nmapperfile=" +
                    dir_.File("none.map") + "\n");
    }
    static void Press(bool alt) {
        // Alt goes down before F11 and comes up after it, so the modifier is held for the whole
        // key press. The events are handled in this order by the single pump at the end.
        if (alt) PushEvent(HostKey(true, SDLK_LALT, 0));
        PushEvent(HostKey(true, SDLK_F11, 0));
        PushEvent(HostKey(false, SDLK_F11, 0));
        if (alt) PushEvent(HostKey(false, SDLK_LALT, 0));
        GFX_PumpEvents();
    }
    // Copied into an array so that one comparison covers red, green and blue.
    static std::array<uint8_t, 3> Dac(int entry) {
        const auto& c = VGA_Adapter.dac.rgb[entry];
        return {c[0], c[1], c[2]};
    }
    ScratchDir dir_;
};

TEST_F(MapperHotkeys6845Test, F11CyclesTheHerculesColoursAndStillReachesTheGuest) {
    Build("hercules");
    EXPECT_EQ(AllBinds().count({"hand_hercpal", "key 292 mods=0 flags=0"}), 1u);
    EXPECT_EQ(FindEvent("hand_inchue"), nullptr);
    // Each row is the state after one more press, so the order matters: the first press must
    // already give amber. Entry 7 holds the dim colour and entry 15 the bright one.
    struct { std::array<uint8_t, 3> dim, bright; } cycle[] = {
        {{52, 32, 0}, {63, 52, 0}},    // amber
        {{0, 38, 0}, {0, 63, 0}},      // green
        {{42, 42, 42}, {63, 63, 63}},  // white
    };
    for (const auto& c : cycle) {
        // Cleared each round, so the check sees exactly one press and one release of F11 reaching
        // the guest beside the colour change.
        front_end_record.keys.clear();
        Press(false);
        EXPECT_EQ(Dac(7), c.dim);
        EXPECT_EQ(Dac(15), c.bright);
        EXPECT_EQ(front_end_record.keys, (Keys{{KBD_f11, true}, {KBD_f11, false}}));
    }
    EXPECT_EQ(VGA_Adapter.dac.attrMap[1], 7);   // graphics pixels show entry 7
}

TEST_F(MapperHotkeys6845Test, AltF11AndF11TurnTheCgaHue) {
    Build("cga");
    // Both hue keys sit on key 292 and differ only in the modifier mask, where 2 is the bit of
    // mod2.
    const auto binds = AllBinds();
    EXPECT_EQ(binds.count({"hand_inchue", "key 292 mods=2 flags=0"}), 1u);
    EXPECT_EQ(binds.count({"hand_dechue", "key 292 mods=0 flags=0"}), 1u);
    EXPECT_EQ(FindEvent("hand_hercpal"), nullptr);
    testing::internal::CaptureStdout();
    // Two presses give 10, so each step is 5. If the plain F11 bind fired as well while Alt was
    // held, the steps would cancel and the hue would stay at 0.
    Press(true);
    Press(true);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Hue at 10.000000"), std::string::npos) << log;
    EXPECT_EQ(CGA_HueOffset, 10.0);
    testing::internal::CaptureStdout();
    Press(false);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Hue at 5.000000"), std::string::npos) << log;
    EXPECT_EQ(CGA_HueOffset, 5.0);
}

TEST_F(MapperHotkeys6845Test, OtherMachinesHaveNeitherKey) {
    for (const char* machine : {"tandy", "pcjr", "vgaonly"}) {
        SCOPED_TRACE(machine);
        Build(machine);
        for (const char* name : {"hand_hercpal", "hand_inchue", "hand_dechue"}) EXPECT_EQ(FindEvent(name), nullptr) << name;
        // Both combinations are pressed as well, to show that the keys leave the hue and the
        // palette index at 0 and not just that the events are absent.
        Press(false);
        Press(true);
        EXPECT_EQ(CGA_HueOffset, 0.0);
        EXPECT_EQ(HERC_PaletteIndex, 0);
        // Every machine needs a mapper of its own, so this one is taken down before the next
        // Build.
        MapperTest::TearDown();
    }
}

}  // namespace
