/*
 * Reads volume settings from the command line, stores them in the mixer's master and channel
 * fields, then prints those fields as percent and decibels. Settings are applied before /NOSHOW is
 * checked, so that switch suppresses just the table. Parsing is a separate function that changes
 * nothing but the two floats it is given.
 */
#include "sound/mixer_program.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "machine/programs.h"
#include "sound/mixer.h"

namespace {

class MIXER final : public Program {
public:
    void Execute() override {
        if (cmd->HasSwitch("/LISTMIDI", false)) return;
        std::string value;
        if (cmd->ValueAfter("MASTER", value, false)) MIXER_ParseVolume(value.c_str(), mixer.master_left, mixer.master_right);
        for (SoundChannel* c = mixer.channels; c; c = c->next) {
            if (cmd->ValueAfter(c->name, value, false)) MIXER_ParseVolume(value.c_str(), c->volume_left, c->volume_right);
            // Runs for channels the command did not name too, after any new master volume is
            // stored.
            c->UpdateVolume();
        }
        if (cmd->HasSwitch("/NOSHOW", false)) return;
        Print("Channel  Main    Main(dB)\n");
        Line("MASTER", mixer.master_left, mixer.master_right);
        for (SoundChannel* c = mixer.channels; c; c = c->next) Line(c->name, c->volume_left, c->volume_right);
    }

private:
    void Line(const char* name, float left, float right) {
        // Decibels are 20 * ln(x) / ln(10), so a volume of 0.5 prints as -6.02.
        Print("%-8s %3.0f:%-3.0f  %+3.2f:%-+3.2f \n", name, static_cast<double>(left * 100.0f),
              static_cast<double>(right * 100.0f), 20.0 * std::log(static_cast<double>(left)) / 2.302585092994046,
              20.0 * std::log(static_cast<double>(right)) / 2.302585092994046);
    }
};

}   // namespace

void MIXER_ParseVolume(const char* text, float& left, float& right) {
    bool db = false;
    if (*text == 'D' || *text == 'd') {
        db = true;
        ++text;
    }
    bool right_side = false;
    while (*text) {
        if (*text == ':') {
            right_side = true;
            ++text;
            continue;
        }
        char* end = nullptr;
        const float v = static_cast<float>(std::strtod(text, &end));
        if (end == text) {
            ++text;
            continue;
        }
        text = end;
        // "50" gives 0.5 and "D-6" gives about 0.501; a negative percentage becomes full volume,
        // 1.0.
        float result = db ? std::pow(10.0f, v / 20.0f) : v / 100.0f;
        if (result < 0.0f) result = 1.0f;
        (right_side ? right : left) = result;
    }
    // "50" sets both sides, while ":50" sets the right and leaves the left alone.
    if (!right_side) right = left;
}

void MIXER_MakeProgram(Program** out) { *out = new MIXER; }
