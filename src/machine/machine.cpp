// Picking the emulated machine from the "machine" setting.
#include "machine/machine.h"

#include <cstring>
#include <string>

#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/runloop.h"
#include "video/vesa_flags.h"

namespace {

// One accepted value of the "machine" setting with the four globals it selects; "svga_s3",
// "vesa_nolfb" and "vesa_oldvbe" share kind and card and differ only in the flags.
struct MachineType {
    const char* name;
    MachineKind kind;
    SvgaCard card;
    bool no_lfb;
    bool old_vbe;
};

constexpr MachineType kMachineTypes[] = {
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

}  // namespace

// MSG_Create can itself end in FatalExit, when a language file cannot be opened; the machine type
// is then never looked up.
void MACHINE_Create(Section* sec) {
    MACHINE_StartRunLoop();
    MSG_Create(sec);
    MACHINE_RegisterSpeedLockKey();

    // The command line wins over the file: its value goes through the same line parser.
    std::string type;
    // Parsing into the section lets StringOf below see the override: "-machine ega" becomes the
    // line "machine=ega".
    if (the_config && the_config->cmdline && the_config->cmdline->ValueAfter("-machine", type, true))
        sec->ParseLine("machine=" + type);

    // The cast is unchecked, so the caller must pass a Section_prop.
    auto* props = static_cast<Section_prop*>(sec);
    const char* machine = props->StringOf("machine");
    // Plain VGA, the same values as "vgaonly", replaces whatever an earlier call left in these
    // globals.
    svga_card = CARD_NONE;
    machine_kind = MK_VGA;
    vesa_no_lfb = false;
    vesa_old_vbe = false;
    for (const MachineType& t : kMachineTypes) {
        // The match is exact and case counts.
        if (std::strcmp(machine, t.name) != 0) continue;
        machine_kind = t.kind;
        svga_card = t.card;
        vesa_no_lfb = t.no_lfb;
        vesa_old_vbe = t.old_vbe;
        return;
    }
    FatalExit("VELMOR:Unknown machine type %s", machine);
}
