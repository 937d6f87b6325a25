#include "machine/machine.h"

#include <gtest/gtest.h>

#include <string>

#include "machine/builder.h"
#include "machine/cmdargs.h"
#include "machine/config_support.h"
#include "video/vesa_flags.h"

namespace {

// Runs the machine's init function on a "velmor" section of the test's own whose "machine"
// holds the given text (no allowed values, so any text gets through), on the configuration of a
// fresh builder.
void CreateMachine(const char* machine) {
    MachineBuilder fresh;
    Section_prop* sec = fresh.config().NewPropSection("velmor", nullptr);
    sec->NewPath("language", "");
    sec->NewString("machine", machine);
    MACHINE_Create(sec);
}

TEST(MachineTest, TypeTable) {
    const struct {
        const char* type;
        int32_t kind;
        int32_t card;
        bool no_lfb, old_vbe;
    } cases[] = {
        {"cga", MK_CGA, CARD_NONE, false, false},
        {"tandy", MK_TANDY, CARD_NONE, false, false},
        {"pcjr", MK_PCJR, CARD_NONE, false, false},
        {"hercules", MK_HERCULES, CARD_NONE, false, false},
        {"ega", MK_EGA, CARD_NONE, false, false},
        {"svga_s3", MK_VGA, CARD_S3, false, false},
        {"vesa_nolfb", MK_VGA, CARD_S3, true, false},
        {"vesa_oldvbe", MK_VGA, CARD_S3, false, true},
        {"svga_et4000", MK_VGA, CARD_ET4000, false, false},
        {"svga_et3000", MK_VGA, CARD_ET3000, false, false},
        {"svga_paradise", MK_VGA, CARD_PARADISE, false, false},
        {"vgaonly", MK_VGA, CARD_NONE, false, false},
    };
    for (const auto& c : cases) {
        // Start from the opposite flags, so a type that forgets to clear them shows.
        vesa_no_lfb = !c.no_lfb;
        vesa_old_vbe = !c.old_vbe;
        const auto machine = MACHINE_Build(std::string("[velmor]\nmachine=") + c.type + "\n");
        EXPECT_EQ(machine_kind, c.kind) << c.type;
        EXPECT_EQ(svga_card, c.card) << c.type;
        EXPECT_EQ(vesa_no_lfb, c.no_lfb) << c.type;
        EXPECT_EQ(vesa_old_vbe, c.old_vbe) << c.type;
    }
}

TEST(MachineTest, UnknownTypeIsFatal) {
    for (const char* type : {"xyz", "SVGA_S3", ""}) {
        try {
            CreateMachine(type);
            ADD_FAILURE() << "no fatal error for [" << type << "]";
        } catch (const char* text) {
            EXPECT_EQ(std::string(text), std::string("VELMOR:Unknown machine type ") + type + "\n");
        }
    }
}

TEST(MachineTest, CommandLineOverridesTheSetting) {
    CmdArgs cmd("velmor", "-x -MACHINE vesa_nolfb -y");
    {
        MachineBuilder machine(&cmd);
        machine.DefineSections();
        machine.ApplyText("[velmor]\nmachine=cga\n");
        machine.InitSections(FrontEnd::Headless);
        EXPECT_STREQ(machine.Settings("velmor")->StringOf("machine"), "vesa_nolfb");
        EXPECT_EQ(machine_kind, MK_VGA);
        EXPECT_EQ(svga_card, CARD_S3);
        EXPECT_TRUE(vesa_no_lfb);
        EXPECT_EQ(cmd.Count(), 2u);   // the pair is taken out
    }

    // A refused type leaves the setting at its default.
    CmdArgs bad("velmor", "-machine xyz");
    MachineBuilder machine(&bad);
    machine.DefineSections();
    machine.ApplyText("[velmor]\nmachine=cga\n");
    CapturedLog([&] { machine.InitSections(FrontEnd::Headless); });
    EXPECT_STREQ(machine.Settings("velmor")->StringOf("machine"), "svga_s3");
    EXPECT_EQ(machine_kind, MK_VGA);
    EXPECT_FALSE(vesa_no_lfb);
}

}  // namespace
