// INT 1Ah 81h-85h run by a guest program on a Tandy machine, on the Tandy DAC route and on the
// Sound Blaster route with a master and a slave interrupt line: a buffer across a 64 KB page
// plays as two blocks and is heard at its pitch, the end is called out through INT 15h, the stop
// block ends the playback and the vector comes back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "bios/bios_support.h"
#include "chipset/memory.h"
#include "machine/config_support.h"
#include "sound/capture.h"
#include "sound/sblaster.h"
#include "sound/wave_support.h"

namespace {

using M = BiosMachine;

WaveFile LastWave(const ScratchDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".wav") return WAVE_Read(e.path().string());
    return WaveFile{};
}

TEST(TandyDacBios, PlaysTwoBlocksAtTheDelaysRateAndCallsOutAtTheEnd) {
    struct Case {
        const char* name;
        const char* machine;   // IRQ 5 is the Tandy's retrace: the card rows take a VGA machine
        const char* sblaster;
        uint8_t vector;
        double rate;   // 3579545 / 358 on the DAC, 1000000 / (256 - 156) on the card
    };
    const Case kCases[] = {
        {"Tandy DAC", "tandy", "sbtype=none\n", 0x0F, 3579545.0 / 358},
        {"Sound Blaster at IRQ 5", "vgaonly", "sbtype=sbpro2\nirq=5\n", 0x0D, 10000.0},
        {"Sound Blaster at IRQ 10", "vgaonly", "sbtype=sbpro2\nirq=10\n", 0x72, 10000.0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        M m(std::string("[velmor]\nmachine=") + c.machine + "\ncaptures=" + dir.path() +
            "\n[mixer]\nnosound=true\nprebuffer=0\n[speaker]\ntandy=on\n[sblaster]\n" + c.sblaster);
        EXPECT_EQ(M::Byte(0x4D4), 0xFF);
        const uint32_t vector_before = M::Dword(4u * c.vector);
        // A 10-sample square wave from 1000:8000 on: 1 kHz at 10000 samples a second.
        uint8_t* ram = MEMORY_HostBase();
        for (uint32_t k = 0; k < 0x9000; ++k) ram[0x18000 + k] = (k % 10) < 5 ? 0x40 : 0xC0;
        M::LoadProgram("tandy_dac_play.bin", 0x7C00);
        CAPTURE_ToggleWave(true);
        ASSERT_TRUE(M::RunUntilHalt(0, 0x7C00, 8000));
        CAPTURE_ToggleWave(true);
        EXPECT_EQ(M::Word(0x504) & 1, 0);            // 83h started
        EXPECT_EQ(M::Byte(0x502), 0x02);             // the second block's page at the end
        EXPECT_EQ(M::Word(0x506), 0x00C4);
        EXPECT_EQ(M::Word(0x508) & 1, 0);
        EXPECT_EQ(M::Word(0x500), 2);                // the tone, then the stop block
        EXPECT_EQ(M::Dword(4u * c.vector), vector_before);
        if (c.machine != std::string("tandy")) {
            EXPECT_EQ(sb.time_constant, 249);   // the stop block's delay 1Ch came last
        }

        const WaveFile w = LastWave(dir);
        ASSERT_TRUE(w.ok);
        size_t first = w.left.size(), last = 0;
        for (size_t i = 0; i < w.left.size(); ++i) {
            if (std::abs(w.left[i]) > 4000) {
                first = std::min(first, i);
                last = i;
            }
        }
        ASSERT_LT(first, last);
        const std::vector<int16_t> tone(w.left.begin() + static_cast<long>(first), w.left.begin() + static_cast<long>(last) + 1);
        EXPECT_NEAR(WAVE_Frequency(tone, w.rate), 1000.0 * c.rate / 10000.0, 10.0);
        const double seconds = 0x9000 / c.rate;
        EXPECT_NEAR(static_cast<double>(tone.size()) / w.rate, seconds, seconds / 50);
    }
}

TEST(TandyDacBios, WithoutARouteTheFunctionsChangeNothing) {
    // No Tandy sound; then a card whose 8-bit channel has no page register the services know.
    for (const char* config : {"[sblaster]\nsbtype=none\n", "[speaker]\ntandy=on\n[sblaster]\nsbtype=sb16\ndma=5\n"}) {
        SCOPED_TRACE(config);
        std::string log = CapturedLog([&] {
            M m(std::string("[velmor]\nmachine=vgaonly\n[mixer]\nnosound=true\n") + config);
            EXPECT_EQ(M::Byte(0x4D4), 0x00);
            for (const uint16_t ax : {0x8100, 0x8307, 0x8400, 0x8500}) {
                SCOPED_TRACE(ax);
                M::SetAX(ax);
                M::SetCX(0x1234);
                M::Int(0x1A);
                EXPECT_EQ(M::AX(), ax);
                EXPECT_EQ(M::Word(0x4D0), 0);
            }
        });
        EXPECT_EQ(log.find("DMA channel 0-3") != std::string::npos, std::string(config).find("dma=5") != std::string::npos) << log;
    }
}

}   // namespace
