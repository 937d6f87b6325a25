// MC146818-style clock as PC software sees it. Not emulated: setting the clock, alarms (stored,
// never fired), the 12-hour format bit, update-in-progress timing beyond a short window at the
// start of each emulated millisecond. Bit 7 of port 70h (NMI mask) has no effect.
#include "chipset/cmos.h"

#include <cmath>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "bios/diskimage.h"
#include "machine/config.h"
#include "machine/module.h"

namespace {

constexpr unsigned CMOS_IRQ = 8;
constexpr double UPDATE_WINDOW = 0.002;   // part of a millisecond during which register A shows UIP
constexpr double UPDATE_FLAG_MS = 1000.0;

struct CmosState {
    uint8_t regs[64];
    uint8_t index;
    bool bcd;
    bool periodic_enabled;
    uint8_t rate;
    float period;
    bool acknowledged;
    double last_periodic;
    double last_update;
};
CmosState cmos;

void HostLocalTime(std::tm& out) {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &out);
}
CMOS_LocalTimeProc local_time = HostLocalTime;

uint8_t ClockValue(int v) {
    if (!cmos.bcd) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10);
}

uint8_t LowByte(uint32_t v) { return v & 0xff; }
uint8_t HighByte(uint32_t v) { return v >> 8 & 0xff; }

// Registers of one attached hard disk, at the offsets of disk 80h (1Bh..23h) or 81h (24h..2Ch).
uint8_t HardDiskRegister(const DiskImage* disk, unsigned offset) {
    if (!disk) return 0;
    switch (offset) {
    case 0: case 6: return LowByte(disk->cylinders);
    case 1: case 7: return HighByte(disk->cylinders);
    case 2: return LowByte(disk->heads);
    case 3: case 4: return 0xff;   // no write precompensation
    case 5: return disk->heads < 9 ? 0xc0 : 0xc8;
    case 8: return LowByte(disk->sectors);
    default: return 0;
    }
}

uint8_t ReadRegisterC() {
    cmos.acknowledged = true;
    if (cmos.periodic_enabled) {
        const uint8_t v = cmos.regs[0x0c];
        cmos.regs[0x0c] = 0;
        return v;
    }
    // Without the periodic interrupt, polling programs still see the periodic flag once per
    // period and the update-ended flag once per emulated second.
    uint8_t v = 0;
    const double now = PIC_CurrentMs();
    if (now - cmos.last_periodic >= cmos.period) {
        v |= 0x40;
        cmos.last_periodic = now;
    }
    if (now - cmos.last_update >= UPDATE_FLAG_MS) {
        v |= 0x10;
        cmos.last_update = now;
    }
    return v;
}

uint32_t CMOS_ReadData(uint32_t /*port*/, uint32_t /*width*/) {
    const unsigned r = cmos.index;
    std::tm t{};
    switch (r) {
    case 0x00: case 0x02: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09: case 0x32:
        local_time(t);
        switch (r) {
        case 0x00: return ClockValue(t.tm_sec);
        case 0x02: return ClockValue(t.tm_min);
        case 0x04: return ClockValue(t.tm_hour);
        case 0x06: return ClockValue(t.tm_wday + 1);
        case 0x07: return ClockValue(t.tm_mday);
        case 0x08: return ClockValue(t.tm_mon + 1);
        case 0x09: return ClockValue(t.tm_year % 100);
        default: return ClockValue(t.tm_year / 100 + 19);
        }
    case 0x0a: {
        const double fraction = PIC_CurrentMs() - static_cast<double>(PIC_MsTicks);
        return cmos.regs[0x0a] | (fraction < UPDATE_WINDOW ? 0x80 : 0);
    }
    case 0x0c:
        return ReadRegisterC();
    case 0x10: {
        const DiskImage* a = DiskImageSlots[0].get();
        const DiskImage* b = DiskImageSlots[1].get();
        return (a ? a->BiosFloppyType() << 4 : 0) | (b ? b->BiosFloppyType() & 0x0f : 0);
    }
    case 0x12:
        return (DiskImageSlots[2] ? 0xf0 : 0) | (DiskImageSlots[3] ? 0x0f : 0);
    case 0x19:
        return DiskImageSlots[2] ? 0x2f : 0;   // extended type 47: geometry in 1Bh..23h
    case 0x1a:
        return DiskImageSlots[3] ? 0x2f : 0;
    case 0x39: case 0x3a:
        return 0;
    default:
        if (r >= 0x1b && r <= 0x23) return HardDiskRegister(DiskImageSlots[2].get(), r - 0x1b);
        if (r >= 0x24 && r <= 0x2c) return HardDiskRegister(DiskImageSlots[3].get(), r - 0x24);
        return cmos.regs[r];
    }
}

void CMOS_WriteIndex(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    cmos.index = value & 0x3f;
}

void CMOS_WriteData(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    const unsigned r = cmos.index;
    const uint8_t v = value & 0xff;
    switch (r) {
    case 0x00: case 0x02: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09: case 0x32:
        break;   // the clock follows the host and cannot be set
    case 0x01: case 0x03: case 0x05:
        cmos.regs[r] = v;
        break;
    case 0x0a:
        cmos.rate = v & 0x0f;
        cmos.regs[r] = v & 0x7f;
        CMOS_SetPeriodicRate();
        break;
    case 0x0b:
        cmos.bcd = !(v & 0x04);
        cmos.periodic_enabled = v & 0x40;
        cmos.regs[r] = v & 0x7f;
        CMOS_SetPeriodicRate();
        break;
    case 0x0d:
        cmos.regs[r] = v & 0x80;
        break;
    default:
        cmos.regs[r] = v & 0x7f;
        break;
    }
}

class CMOS final : public Module_base {
public:
    explicit CMOS(Section* sec) : Module_base(sec) {
        write_index_.Install(0x70, CMOS_WriteIndex, IO_WIDTH_BYTE);
        write_data_.Install(0x71, CMOS_WriteData, IO_WIDTH_BYTE);
        read_data_.Install(0x71, CMOS_ReadData, IO_WIDTH_BYTE);

        cmos = CmosState{};
        cmos.acknowledged = true;
        const struct { uint8_t reg, value; } init[] = {{0x0a, 0x26}, {0x0b, 0x02}, {0x0d, 0x80}};
        for (const auto& w : init) {
            cmos.index = w.reg;
            CMOS_WriteData(0x71, w.value, 1);
        }
        cmos.regs[0x15] = 0x80;   // 640 KB of base memory
        cmos.regs[0x16] = 0x02;
        const uint32_t extended_kb = MEMORY_PageCount() * 4 - 1024;
        cmos.regs[0x17] = cmos.regs[0x30] = LowByte(extended_kb);
        cmos.regs[0x18] = cmos.regs[0x31] = HighByte(extended_kb);
    }
    ~CMOS() override {
        PIC_CancelHandlerEvents(CMOS_PeriodicEvent);
        write_index_.Uninstall();
        write_data_.Uninstall();
        read_data_.Uninstall();
    }

private:
    IO_writeHandler write_index_;
    IO_writeHandler write_data_;
    IO_readHandler read_data_;
};

CMOS* cmos_module = nullptr;

}   // namespace

void CMOS_SetRegister(unsigned index, uint8_t value) { cmos.regs[index & 0x3f] = value; }

void CMOS_ResetProcessState() { local_time = HostLocalTime; }

void CMOS_SetLocalTimeSource(CMOS_LocalTimeProc source) { local_time = source ? source : HostLocalTime; }

void CMOS_SetPeriodicRate() {
    PIC_CancelHandlerEvents(CMOS_PeriodicEvent);
    if (cmos.rate < 3) cmos.rate = static_cast<uint8_t>(cmos.rate + 7);   // rates 1, 2 alias 8, 9
    const float frequency = 32768.0f / static_cast<float>(1u << (cmos.rate - 1));
    cmos.period = 1000.0f / frequency;
    if (cmos.periodic_enabled) {
        // Interrupts fall on multiples of the period counted from time 0.
        const double now = PIC_CurrentMs();
        PIC_QueueEvent(CMOS_PeriodicEvent, 0, static_cast<float>(cmos.period - std::fmod(now, cmos.period)));
    }
}

void CMOS_PeriodicEvent(uint64_t /*value*/) {
    // An interrupt whose flags were not read from register 0Ch is not raised again.
    if (cmos.acknowledged) {
        cmos.acknowledged = false;
        PIC_RaiseIRQ(CMOS_IRQ);
    }
    if (cmos.periodic_enabled) {
        PIC_QueueEvent(CMOS_PeriodicEvent, 0, cmos.period);
        cmos.regs[0x0c] = 0xc0;
    }
}

void CMOS_Create(Section* sec) {
    delete cmos_module;
    cmos_module = new CMOS(sec);
    // Not changeable: the section has no changeable init function that would build the clock
    // again, so a run-time change of a "velmor" setting must leave it in place.
    sec->AddDestroyFunction(CMOS_Teardown);
}

void CMOS_Teardown(Section*) {
    delete cmos_module;
    cmos_module = nullptr;
}
