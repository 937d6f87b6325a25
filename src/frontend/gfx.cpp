// The "sdl" section and the front end's state record.
#include "frontend/gfx.h"

#include "machine/config.h"
#include "machine/placeholders.h"
#include "machine/version.h"

HostScreenState host_screen;

void GFX_CreateSdlSection() {
    Section_prop* sec = the_config->NewPropSection("sdl", &GFX_Create);
    sec->AddInitFunction(&MAPPER_Create);

    sec->NewBool("fullscreen", false)->SetHelp("Start velmor directly in fullscreen. (Press ALT-Enter to go back)");
    sec->NewBool("fulldouble", false)
        ->SetHelp("Use double buffering in fullscreen. It can reduce screen flickering, but it can also result in a slow Velmor.");
    sec->NewString("fullresolution", "original")
        ->SetHelp("What resolution to use for fullscreen: original or fixed size (e.g. 1024x768).\n"
                  "  Using your monitor's native resolution with aspect=true might give the best results.\n"
                  "  If you end up with small window on a large screen, try an output different from surface.");
    sec->NewString("windowresolution", "original")
        ->SetHelp("Scale the window to this size IF the output device supports hardware scaling.\n"
                  "  (output=surface does not!)");
    static const char* const kOutputs[] = {"surface", "overlay", nullptr};
    Prop_string* output = sec->NewString("output", "surface");
    output->SetAllowedValues(kOutputs);
    output->SetHelp("What video system to use for output.");
    sec->NewBool("autolock", true)
        ->SetHelp("Mouse will automatically lock, if you click on the screen. (Press CTRL-F10 to unlock)");
    Prop_int* sensitivity = sec->NewInt("sensitivity", 100);
    sensitivity->SetMinMax(1, 1000);
    sensitivity->SetHelp("Mouse sensitivity.");
    sec->NewBool("waitonerror", true)->SetHelp("Wait before closing the console if velmor has an error.");

    Prop_multival* priority = sec->NewMultival("priority", ",");
    priority->SetHelp("Priority levels for velmor. Second entry behind the comma is for when velmor is not focused/minimized.\n"
                      "  pause is only valid for the second entry.");
    // "pause" is accepted in both parts; the focused level simply ignores it.
    static const char* const kLevels[] = {"lowest", "lower", "normal", "higher", "highest", "pause", nullptr};
    priority->InnerSection()->NewString("active", "higher")->SetAllowedValues(kLevels);
    priority->InnerSection()->NewString("inactive", "normal")->SetAllowedValues(kLevels);
    priority->ParseText("higher,normal");

    sec->NewPath("mapperfile", "mapper-" VELMOR_VERSION ".map")
        ->SetHelp("File used to load/save the key/event mappings from. Resetmapper only works with the defaul value.");
    sec->NewBool("usescancodes", true)->SetHelp("Avoid usage of symkeys, might not work on all operating systems.");
}
