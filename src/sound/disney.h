// A DAC on the printer port at 378h-37Ah: the Disney Sound Source (samples latched by control
// bit 3 into a FIFO the program polls at 379h) and plain mono or stereo parallel-port DACs. The
// guest writes samples at its own pace, so the module first times the writes, decides on one or
// two channels and their rate, and only then opens the channel "DISNEY"; 100 ms without writes
// close it again. Emulation thread only.
#pragma once
#include <cstdint>

class Section;
class SoundChannel;

inline constexpr uint32_t DISNEY_FIFO = 128;

struct DisneyFifo {
    uint8_t buffer[DISNEY_FIFO];
    uint64_t used;
    double sum_ms;    // of the intervals between its writes
    double last_ms;
    bool failed, started;
};

enum class DisneyState : uint64_t { Idle = 0, Running = 1, Finishing = 2, Analysing = 3 };

struct DisneyView {
    DisneyState state;
    bool stereo;
    int leader;        // -1 none, else the FIFO played in mono
    uint32_t rate;     // of the open channel, 0 while closed
    uint64_t used[2];
};
DisneyView DISNEY_View();

void DISNEY_Create(Section* sec);
