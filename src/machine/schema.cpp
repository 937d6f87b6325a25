// The whole configuration of the emulated machine in one place. Key order within a section is the
// line order of a written file; init functions run in the order they are registered here.
#include "machine/schema.h"

#include "bios/bios.h"
#include "bios/ems.h"
#include "bios/mouse.h"
#include "bios/xms.h"
#include "chipset/cmos.h"
#include "chipset/dma.h"
#include "chipset/joystick.h"
#include "chipset/keyboard.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "chipset/serial/serialports.h"
#include "chipset/timer.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/drives.h"
#include "doskernel/keyboard_layout.h"
#include "doskernel/mscdex.h"
#include "frontend/render.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/machine.h"
#include "machine/messages.h"
#include "sound/capture.h"
#include "sound/gus.h"
#include "sound/midi.h"
#include "sound/mixer.h"
#include "sound/mpu401.h"
#include "sound/pcspeaker.h"
#include "sound/sblaster.h"
#include "sound/disney.h"
#include "sound/tandysound.h"
#include "machine/programs.h"
#include "video/bios/int10.h"
#include "video/vga.h"
#include "processor/cpu.h"
#include "processor/fpu.h"
#include "processor/paging.h"

namespace {

// Sample rates offered by every device that renders its own audio.
const char* const kRates[] = {"44100", "48000", "32000", "22050", "16000", "11025", "8000", "49716", nullptr};

// The bounds are attached after NewInt already holds the default, so choose a default inside
// min..max, as the calls here do: memsize starts at 16 within 1 to 63, prebuffer at 20 within 0 to
// 100. The property is returned for further chaining, though no caller here uses it.
Prop_int* RangedInt(Section_prop* sec, const char* name, int32_t def, int32_t min, int32_t max, const char* help) {
    Prop_int* p = sec->NewInt(name, def);
    p->SetMinMax(min, max);
    p->SetHelp(help);
    return p;
}

// P is deduced from the argument, so one helper serves string, integer and hex keys and hands back
// the same concrete type. The list comes in as a bare pointer with no length: its closing nullptr
// is the only end mark, and a list without it would be read past its end. The lists used here have
// static storage, so they outlive the define functions. Keep each default among its listed values.
template <typename P>
P* WithChoices(P* prop, const char* const* allowed, const char* help) {
    if (allowed) prop->SetAllowedValues(allowed);
    // Callers pass null help for the inner settings of a composite key, whose help text hangs on
    // the outer key instead.
    if (help) prop->SetHelp(help);
    return prop;
}

// Of the sections made in this file this is the first, so its modules come up before those of the
// others and, teardown being reversed, go after them. Keys and init functions are two separate
// sequences: moving a key changes only the written file, moving an AddInitFunction call changes
// the start-up order.
void DefineVelmor(Config* config) {
    Section_prop* sec = config->NewPropSection("velmor", &MACHINE_Create);
    // These modules have no keys in this section; it only gives them their place in the start-up
    // order, right after MACHINE_Create.
    sec->AddInitFunction(&IO_Create);
    sec->AddInitFunction(&PAGING_Create);
    sec->AddInitFunction(&MEMORY_Create);
    sec->AddInitFunction(&CAPTURE_Create);
    sec->AddInitFunction(&CALLBACK_Create);
    sec->AddInitFunction(&PIC_Create);
    sec->AddInitFunction(&PROGRAMS_Create);
    sec->AddInitFunction(&TIMER_Create);
    sec->AddInitFunction(&CMOS_Create);

    sec->NewPath("language", "")->SetHelp("Select another language file.");
    static const char* const kMachines[] = {"hercules", "cga", "tandy", "pcjr", "ega", "vgaonly", "svga_s3",
                                            "svga_et3000", "svga_et4000", "svga_paradise", "vesa_nolfb",
                                            "vesa_oldvbe", nullptr};
    WithChoices(sec->NewString("machine", "svga_s3"), kMachines, "The type of machine tries to emulate.");
    // The -opencaptures option in startup.cpp finds this value by the names "velmor" and
    // "captures" and appends it to the user's configuration directory, so a rename must be made
    // there too. That option is served before any configuration file is read, which means it works
    // with the default given here.
    sec->NewPath("captures", "capture")->SetHelp("Directory where things like wave, midi, screenshot get captured.");
    RangedInt(sec, "memsize", 16, 1, 63,
              "Amount of memory Velmor has in megabytes.\n"
              "  This value is best left at its default to avoid problems with some games,\n"
              "  though few games might require a higher value.\n"
              "  There is generally no speed advantage when raising this value.");
}

void DefineRender(Config* config) {
    Section_prop* sec = config->NewPropSection("render", &RENDER_Create, true);
    RangedInt(sec, "frameskip", 0, 0, 10, "How many frames Velmor skips before drawing one.");
    sec->NewBool("aspect", false)
        ->SetHelp("Do aspect correction, if your output method doesn't support scaling this can slow things down!.");
    // One line of the file holds two inner settings separated by a space. They are created in the
    // order in which the words appear: "normal2x forced" stands for type normal2x and force
    // forced, so swapping the two NewString calls would change the meaning of the line.
    Prop_multival* scaler = sec->NewMultival("scaler", " ");
    scaler->SetHelp("Scaler used to enlarge/enhance low resolution modes.\n"
                    "  If 'forced' is appended, then the scaler will be used even if the result might not be desired.");
    static const char* const kScalers[] = {"none", "normal2x", "normal3x", "advmame2x", "advmame3x", "advinterp2x",
                                           "advinterp3x", "hq2x", "hq3x", "2xsai", "super2xsai", "supereagle",
                                           "tv2x", "tv3x", "rgb2x", "rgb3x", "scan2x", "scan3x", nullptr};
    static const char* const kForce[] = {"", "forced", nullptr};
    WithChoices(scaler->InnerSection()->NewString("type", "normal2x"), kScalers, nullptr);
    WithChoices(scaler->InnerSection()->NewString("force", ""), kForce, nullptr);
    // Comes last because the inner settings must exist before a text can be split among them. The
    // text repeats the inner default of type, so the line as a whole and its parts agree from the
    // start; change both together.
    scaler->ParseText("normal2x");
}

// Besides the processor this section brings up the FPU, DMA, the video adapter and the keyboard,
// none of which has a key here. They start after everything in the velmor and render sections and
// before the mixer, so moving the cpu section moves them as well.
void DefineCpu(Config* config) {
    Section_prop* sec = config->NewPropSection("cpu", &CPU_Create, true);
    sec->AddInitFunction(&FPU_Create);
    sec->AddInitFunction(&DMA_Create);
    sec->AddInitFunction(&VGA_StartAdapter);
    sec->AddInitFunction(&KEYBOARD_Create);

    static const char* const kCores[] = {"auto", "dynamic", "normal", "simple", "full", nullptr};
    WithChoices(sec->NewString("core", "auto"), kCores,
                "CPU Core used in emulation. auto will switch to dynamic if available and appropriate.");
    static const char* const kTypes[] = {"auto",         "386",          "386_slow",     "486_slow",
                                         "pentium_slow", "386_prefetch", "486_prefetch", nullptr};
    WithChoices(sec->NewString("cputype", "auto"), kTypes, "CPU Type used in emulation. auto is the fastest choice.");

    // Unlike the scaler, whose second part is a single listed word, this key leaves free text
    // after the first word. In "fixed 4000" the type is fixed and the parameters are 4000.
    Prop_multival_remain* cycles = sec->NewMultivalRemain("cycles", " ");
    cycles->SetHelp("Amount of instructions Velmor tries to emulate each millisecond.\n"
                    "Setting this value too high results in sound dropouts and lags.\n"
                    "Cycles can be set in 3 ways:\n"
                    "  'auto'          tries to guess what a game needs.\n"
                    "                  It usually works, but can fail for certain games.\n"
                    "  'fixed #number' will set a fixed amount of cycles. This is what you usually need if 'auto' fails.\n"
                    "                  (Example: fixed 4000)\n"
                    "  'max'           will allocate as much cycles as your computer is able to handle.\n");
    // The last entry is a format pattern and not a word: it is there for a bare unsigned number in
    // the place of the type, beside the three named ways.
    static const char* const kCycleTypes[] = {"auto", "fixed", "max", "%u", nullptr};
    WithChoices(cycles->InnerSection()->NewString("type", "auto"), kCycleTypes, nullptr);
    cycles->InnerSection()->NewString("parameters", "");
    // Must name the same type as the inner default above, and must follow the creation of both
    // inner settings.
    cycles->ParseText("auto");

    RangedInt(sec, "cycleup", 10, 1, 1000000, "Amount of cycles to decrease/increase with keycombo.(CTRL-F11/CTRL-F12)");
    // By the help text the unit depends on the size of the value: the default 20 lies below 100
    // and so means 20 percent, while 500 would be a plain number of cycles. The allowed range
    // covers both readings, so the bounds cannot tell them apart.
    RangedInt(sec, "cycledown", 20, 1, 1000000, "Setting it lower than 100 will be a percentage.");
}

// Creates five sections. The mixer is the first, so it is initialised before the sound devices in
// the sections after it and torn down after them; a new device section belongs behind it.
void DefineSound(Config* config) {
    Section_prop* mixer = config->NewPropSection("mixer", &MIXER_Create);
    mixer->NewBool("nosound", false)->SetHelp("Enable silent mode, sound is still emulated though.");
    // The choices are texts even for an integer key, so the default 44100 has its counterpart in
    // the entry "44100".
    WithChoices(mixer->NewInt("rate", 44100), kRates,
                "Mixer sample rate, setting any device's rate higher than this will probably lower their sound quality.");
    static const char* const kBlocks[] = {"1024", "2048", "4096", "8192", "512", "256", nullptr};
    WithChoices(mixer->NewInt("blocksize", 1024), kBlocks,
                "Mixer block size, larger blocks might help sound stuttering but sound will also be more lagged.");
    // Counted in milliseconds and not in samples, so the amount of data follows the mixer rate: 20
    // ms are 882 samples at 44100 Hz but 441 at 22050 Hz.
    RangedInt(mixer, "prebuffer", 20, 0, 100, "How many milliseconds of data to keep on top of the blocksize.");

    Section_prop* midi = config->NewPropSection("midi", &MIDI_Create, true);
    // The MPU-401 has no section of its own: it is initialised after MIDI_Create, and its key
    // mpu401 sits among the midi keys.
    midi->AddInitFunction(&MPU401_Create, true);
    static const char* const kMpu[] = {"intelligent", "uart", "none", nullptr};
    WithChoices(midi->NewString("mpu401", "intelligent"), kMpu, "Type of MPU-401 to emulate.");
    // The list spans several host systems, so a value that passes it, such as win32 or coreaudio,
    // need not be a driver that the present host offers.
    static const char* const kDevices[] = {"default", "win32", "alsa", "oss", "coreaudio", "coremidi", "none",
                                           nullptr};
    WithChoices(midi->NewString("mididevice", "default"), kDevices, "Device that will receive the MIDI data from MPU-401.");
    midi->NewString("midiconfig", "")
        ->SetHelp("Special configuration options for the device driver. This is usually the id of the device you want to use.\n"
                  "  See the README/Manual for more details.");

    Section_prop* sb = config->NewPropSection("sblaster", &SBLASTER_Create, true);
    static const char* const kSbTypes[] = {"sb1", "sb2", "sbpro1", "sbpro2", "sb16", "gb", "none", nullptr};
    WithChoices(sb->NewString("sbtype", "sb16"), kSbTypes, "Type of Soundblaster to emulate. gb is Gameblaster.");
    // Entries are hexadecimal digits without a prefix, as they stand in the file: "220" is port
    // 0x220, which is 544 in decimal.
    static const char* const kSbBases[] = {"220", "240", "260", "280", "2a0", "2c0", "2e0", "300", nullptr};
    WithChoices(sb->NewHex("sbbase", 0x220), kSbBases, "The IO address of the soundblaster.");
    static const char* const kSbIrqs[] = {"7", "5", "3", "9", "10", "11", "12", nullptr};
    WithChoices(sb->NewInt("irq", 7), kSbIrqs, "The IRQ number of the soundblaster.");
    // Shared by dma and hdma, so the list does not keep a low channel out of hdma or a high one
    // out of dma. Channel 4 is absent because on a PC it links the two DMA controllers and is not
    // available to cards.
    static const char* const kDmas[] = {"1", "5", "0", "3", "6", "7", nullptr};
    WithChoices(sb->NewInt("dma", 1), kDmas, "The DMA number of the soundblaster.");
    WithChoices(sb->NewInt("hdma", 5), kDmas, "The High DMA number of the soundblaster.");
    sb->NewBool("sbmixer", true)->SetHelp("Allow the soundblaster mixer to modify the Velmor mixer.");
    static const char* const kOplModes[] = {"auto", "cms", "opl2", "dualopl2", "opl3", "none", nullptr};
    WithChoices(sb->NewString("oplmode", "auto"), kOplModes,
                "Type of OPL emulation. On 'auto' the mode is determined by sblaster type. "
                "All OPL modes are Adlib-compatible, except for 'cms'.");
    static const char* const kOplEmus[] = {"default", "compat", "fast", nullptr};
    WithChoices(sb->NewString("oplemu", "default"), kOplEmus,
                "Provider for the OPL emulation. compat might provide better quality (see oplrate as well).");
    // The same eight rates as kRates in another order, with 49716 moved up to second place. A rate
    // added to one list does not appear in the other.
    static const char* const kOplRates[] = {"44100", "49716", "48000", "32000", "22050", "16000", "11025", "8000",
                                            nullptr};
    WithChoices(sb->NewInt("oplrate", 44100), kOplRates,
                "Sample rate of OPL music emulation. Use 49716 for highest quality (set the mixer rate accordingly).");

    Section_prop* gus = config->NewPropSection("gus", &GUS_Create, true);
    gus->NewBool("gus", false)->SetHelp("Enable the Gravis Ultrasound emulation.");
    WithChoices(gus->NewInt("gusrate", 44100), kRates, "Sample rate of Ultrasound emulation.");
    // The defaults of this card (port 240, IRQ 5, DMA 3) stay clear of those of the sblaster
    // section (port 220, IRQ 7, DMA 1 and 5), so both can be enabled without changing either. The
    // lists themselves overlap, and nothing in this function compares the two sections.
    static const char* const kGusBases[] = {"240", "220", "260", "280", "2a0", "2c0", "2e0", "300", nullptr};
    WithChoices(gus->NewHex("gusbase", 0x240), kGusBases, "The IO base address of the Gravis Ultrasound.");
    static const char* const kGusIrqs[] = {"5", "3", "7", "9", "10", "11", "12", nullptr};
    WithChoices(gus->NewInt("gusirq", 5), kGusIrqs, "The IRQ number of the Gravis Ultrasound.");
    static const char* const kGusDmas[] = {"3", "0", "1", "5", "6", "7", nullptr};
    WithChoices(gus->NewInt("gusdma", 3), kGusDmas, "The DMA channel of the Gravis Ultrasound.");
    // A DOS path kept as plain text, whereas language and captures are registered with NewPath.
    // The doubled backslash is only C++ escaping; the value contains one.
    gus->NewString("ultradir", "C:\\ULTRASND")
        ->SetHelp("Path to Ultrasound directory. In this directory\n"
                  "there should be a MIDI directory that contains\n"
                  "the patch files for GUS playback. Patch sets used\n"
                  "with Timidity should work fine.");

    // Three devices share this section and start in the order PC speaker, Tandy, Disney. Their
    // init functions stand next to their keys for reading; this does not affect the order of the
    // keys in the file.
    Section_prop* speaker = config->NewPropSection("speaker", &PCSPEAKER_Create, true);
    speaker->NewBool("pcspeaker", true)->SetHelp("Enable PC-Speaker emulation.");
    WithChoices(speaker->NewInt("pcrate", 44100), kRates, "Sample rate of the PC-Speaker sound generation.");
    speaker->AddInitFunction(&TANDYSOUND_Create, true);
    static const char* const kTandy[] = {"auto", "on", "off", nullptr};
    WithChoices(speaker->NewString("tandy", "auto"), kTandy,
                "Enable Tandy Sound System emulation. For 'auto', emulation is present only if machine is set to 'tandy'.");
    WithChoices(speaker->NewInt("tandyrate", 44100), kRates, "Sample rate of the Tandy 3-Voice generation.");
    speaker->AddInitFunction(&DISNEY_Create, true);
    speaker->NewBool("disney", true)
        ->SetHelp("Enable Disney Sound Source emulation. (Covox Voice Master and Speech Thing compatible).");
}

// More than the joystick depends on this section: the BIOS, the video BIOS and the mouse are
// initialised here first, after the sound devices and before DOS. Moving or dropping the section
// would move or drop them too.
void DefineJoystick(Config* config) {
    Section_prop* sec = config->NewPropSection("joystick", &BIOS_Create);
    sec->AddInitFunction(&INT10_StartVideoBios);
    sec->AddInitFunction(&MOUSE_Create);
    sec->AddInitFunction(&JOYSTICK_Create);
    static const char* const kJoysticks[] = {"auto", "2axis", "4axis", "4axis_2", "fcs", "ch", "none", nullptr};
    WithChoices(sec->NewString("joysticktype", "auto"), kJoysticks,
                "Type of joystick to emulate: auto (default), none,\n"
                "2axis (supports two joysticks),\n"
                "4axis (supports one joystick, first joystick used),\n"
                "4axis_2 (supports one joystick, second joystick used),\n"
                "fcs (Thrustmaster), ch (CH Flightstick).\n"
                "none disables joystick emulation.\n"
                "auto chooses emulation depending on real joystick(s).\n"
                "(Remember to reset velmor's mapperfile if you saved it earlier)");
    sec->NewBool("timed", true)
        ->SetHelp("enable timed intervals for axis. Experiment with this option, if your joystick drifts (away).");
    sec->NewBool("autofire", false)->SetHelp("continuously fires as long as you keep the button pressed.");
    sec->NewBool("swap34", false)->SetHelp("swap the 3rd and the 4th axis. can be useful for certain joysticks.");
    sec->NewBool("buttonwrap", false)->SetHelp("enable button wrapping at the number of emulated buttons.");
}

void DefineSerial(Config* config) {
    Section_prop* sec = config->NewPropSection("serial", &SERIALPORTS_Create, true);
    static const char* const kSerialTypes[] = {"dummy", "disabled", "modem", "nullmodem", "directserial", nullptr};
    // The table itself is gone when the function returns, but its members point to string
    // literals, which last as long as the program, so the properties may hold on to them.
    const struct {
        const char* name;
        const char* type;
        const char* help;
    } ports[] = {
        {"serial1", "dummy",
         "set type of device connected to com port.\n"
         "Can be disabled, dummy, modem, nullmodem, directserial.\n"
         "Additional parameters must be in the same line in the form of\n"
         "parameter:value. Parameter for all types is irq (optional).\n"
         "for directserial: realport (required), rxdelay (optional).\n"
         "                 (realport:COM1 realport:ttyS0).\n"
         "for modem: listenport (optional).\n"
         "for nullmodem: server, rxdelay, txdelay, telnet, usedtr,\n"
         "               transparent, port, inhsocket (all optional).\n"
         "Example: serial1=modem listenport:5000"},
        {"serial2", "dummy", "see serial1"},
        {"serial3", "disabled", "see serial1"},
        {"serial4", "disabled", "see serial1"},
    };
    // Table order becomes the line order serial1 to serial4. A further port needs only another
    // row, whose type must be one of kSerialTypes.
    for (const auto& port : ports) {
        // The first word is the type and the rest of the line its parameters: "modem
        // listenport:5000" gives modem and listenport:5000.
        Prop_multival_remain* p = sec->NewMultivalRemain(port.name, " ");
        p->SetHelp(port.help);
        WithChoices(p->InnerSection()->NewString("type", port.type), kSerialTypes, nullptr);
        p->InnerSection()->NewString("parameters", "");
        // The row's type serves twice, as the inner default and as the whole text, so the two
        // cannot drift apart. Being a single word, it leaves the port without parameters: serial1
        // starts as a plain dummy.
        p->ParseText(port.type);
    }
}

// DOS_Create comes first, and the memory managers, the keyboard layout, MSCDEX and the drives
// follow it. The last three init functions have no keys here, while umb is a key without an init
// function of its own.
void DefineDos(Config* config) {
    Section_prop* sec = config->NewPropSection("dos", &DOS_Create);
    sec->AddInitFunction(&XMS_Create, true);
    sec->NewBool("xms", true)->SetHelp("Enable XMS support.");
    sec->AddInitFunction(&EMS_Create, true);
    sec->NewBool("ems", true)->SetHelp("Enable EMS support.");
    sec->NewBool("umb", true)->SetHelp("Enable UMB support.");
    sec->AddInitFunction(&KEYBLAYOUT_Create, true);
    sec->NewString("keyboardlayout", "auto")->SetHelp("Language code of the keyboard layout (or none).");
    sec->AddInitFunction(&MSCDEX_Create);
    sec->AddInitFunction(&DRIVES_Create);
    sec->AddInitFunction(&CDIMAGE_Create);
}

}  // namespace

// The order of these calls is the order of the sections, so it decides both the layout of a
// written file and which modules are up when a given init function runs. The calls are not
// interchangeable even though each one only registers.
void MACHINE_DefineSettings(Config* config) {
    DefineVelmor(config);
    DefineRender(config);
    DefineCpu(config);
    DefineSound(config);
    DefineJoystick(config);
    DefineSerial(config);
    DefineDos(config);
    // Holds free lines of text instead of keys with values. Being the last section, it is
    // initialised once DOS and the drives are there.
    config->NewLineSection("autoexec", &AUTOEXEC_Create);

    MSG_Register("AUTOEXEC_CONFIGFILE_HELP",
                 "Lines in this section will be run at startup.\nYou can put your MOUNT lines here.\n");
    // A format text whose single %s takes the version, so a reworded or translated version must
    // keep exactly one, and each line must keep its leading # to remain a comment in the written
    // file.
    MSG_Register("CONFIGFILE_INTRO",
                 "# This is the configurationfile for Velmor %s. (Please use the latest version of Velmor)\n"
                 "# Lines starting with a # are commentlines and are ignored by Velmor.\n"
                 "# They are used to (briefly) document the effect of each option.\n");
    MSG_Register("CONFIG_SUGGESTED_VALUES", "Possible values");
    // Only noted here. Run in startup.cpp calls it through RunStartFunction after the sections are
    // initialised and the mapper is set up, so the shell starts on a complete machine.
    config->SetStartFunction(&SHELL_Start);
}
