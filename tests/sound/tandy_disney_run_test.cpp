// New users' first Tandy and Sound Source programs: the built velmor runs a DOS program from a
// mounted host directory with SDL's disk audio driver paced like a sound card, and the audio it
// sent to the host holds each tone the program played.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

// What velmor played running the program with the configuration text.
std::vector<int16_t> Listen(const std::string& program, const std::string& config) {
    ScratchDir root;
    const std::string conf = root.Write("velmor.conf", config);
    std::vector<int16_t> left;
    EXPECT_EQ(HOST_RunDosProgram(root, "sound/" + program, "PROGRAM.COM", left, {"-conf", conf}), 0);
    return left;
}

// The stretch between the first and the last sample louder than level.
std::vector<int16_t> Loud(const std::vector<int16_t>& left, int level) {
    const std::vector<std::vector<int16_t>> stretches = HOST_LoudStretches(left, level, left.size());
    return stretches.empty() ? std::vector<int16_t>{} : stretches[0];
}

// The frequency of the strongest component within 3 % of f, in steps of 0.05 %.
double PeakNear(const std::vector<int16_t>& x, double f) {
    double best = 0, best_f = 0;
    for (double g = f * 0.97; g <= f * 1.03; g += f * 0.0005) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * g / 44100.0;
        for (size_t i = 0; i < x.size(); ++i) {
            re += x[i] * std::cos(w * static_cast<double>(i));
            im += x[i] * std::sin(w * static_cast<double>(i));
        }
        if (re * re + im * im > best) {
            best = re * re + im * im;
            best_f = g;
        }
    }
    return best_f;
}

TEST(TandyRun, AChordOnTheSoundChipHoldsEachOfItsThreeTones) {
    const std::vector<int16_t> left = Listen("tandychord.bin", "[velmor]\nmachine=tandy\n");
    // The chip's output sits above zero while it plays: the chord is what leaves the silence.
    const std::vector<int16_t> chord = Loud(left, 3000);
    ASSERT_GT(chord.size(), 44100u * 8 / 10) << left.size() << " samples of host audio";
    EXPECT_LT(chord.size(), 44100u * 12 / 10);
    const std::vector<int16_t> middle(chord.begin() + 4410, chord.begin() + 4410 + 22050);
    for (const int period : {427, 339, 285}) {
        const double f = 3579545.0 / (32.0 * period);
        SCOPED_TRACE(f);
        EXPECT_NEAR(PeakNear(middle, f), f, f / 100);
    }
}

TEST(DisneyRun, SoundSourceStrobesPlayTheProgramsToneAt7000Hz) {
    const std::vector<int16_t> left = Listen("disneyplay.bin", "[velmor]\nmachine=vgaonly\n");
    const std::vector<int16_t> tone = Loud(left, 8000);
    ASSERT_GT(tone.size(), 44100u * 8 / 10) << left.size() << " samples of host audio";
    EXPECT_LT(tone.size(), 44100u * 12 / 10);
    EXPECT_NEAR(HOST_ToneFrequency(tone), 1000.0, 10.0);
}

}   // namespace
