/*
 * Turns guest port writes into OPL register writes and the emulator's output into mixer audio. An
 * even port latches a register number; an odd port sends a value to it, which goes to the timers
 * if they own the register and otherwise through Emit to the emulator, a running capture and the
 * cache. A port write wakes the channel, and Render puts it to sleep after a long silence.
 * Everything hangs on the single module pointer, which the port handlers use without a test, so
 * they may stay installed only while the module lives.
 */
#include "sound/adlib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "frontend/sdl_mapper.h"
#include "machine/config.h"
#include "machine/module.h"
#include "sound/mixer.h"
#include "sound/opl_capture.h"
#include "sound/opl_compat.h"
#include "sound/opl_fast.h"

// The clamp works on the signed value, so a negative setting becomes 8000 instead of a huge
// unsigned rate. 96000 becomes 49716.
uint32_t OPL_ClampRate(int32_t rate) { return static_cast<uint32_t>(std::clamp(rate, OPL_RATE_MIN, OPL_RATE_MAX)); }

namespace {

// The two timers of one chip and its status register.
struct OplTimer {
    // Times are in milliseconds. No event is scheduled: expiry is compared with the clock when the
    // status is read or the control register is written.
    double expiry = 0, period = 0;
    bool enabled = false, overflow = false, masked = false;
    uint8_t counter = 0;

    void Update(double now) {
        if (enabled && period != 0 && now - expiry >= 0 && !masked) overflow = true;
    }
    void Reset(double now) {
        overflow = false;
        // Once expiry has passed, this moves it to the next tick of the same grid, so polling late
        // causes no drift. With expiry 10, period 4 and now 17, the remainder is 3 and the new
        // expiry is 18.
        if (period != 0 && enabled) expiry = now + period - std::fmod(now - expiry, period);
    }
    void Start(double now, bool on, bool mask, double step) {
        // Only the change from off to on loads the counter. Writing the enable bit again keeps the
        // phase, and a new counter value waits for the next start.
        if (on && !enabled) {
            enabled = true;
            // The step is in microseconds. At 80, a counter of 255 gives 0.08 ms and a counter of
            // 0 gives 20.48 ms.
            period = (256 - counter) * 0.001 * step;
            expiry = now + period;
        } else if (!on) {
            enabled = false;
        }
        masked = mask;
        if (masked) overflow = false;
    }
};

struct OplTimerPair {
    OplTimer t1, t2;

    // True when the register is a timer register (compared in full: 102h-104h are not).
    bool Write(uint32_t reg, uint8_t v) {
        switch (reg) {
        case 0x02: t1.counter = v; return true;
        case 0x03: t2.counter = v; return true;
        case 0x04: {
            const double now = PIC_CurrentMs();
            // With bit 7 set the other bits are ignored: the flags are cleared and the timers keep
            // their enable and mask settings.
            if (v & 0x80) {
                t1.Reset(now);
                t2.Reset(now);
                return true;
            }
            // An expiry that fell under the old settings must be recorded before Start changes
            // enable and mask.
            t1.Update(now);
            t2.Update(now);
            t1.Start(now, v & 0x01, v & 0x40, 80);
            t2.Start(now, v & 0x02, v & 0x20, 320);
            return true;
        }
        default: return false;
        }
    }
    uint8_t ReadStatus() {
        const double now = PIC_CurrentMs();
        t1.Update(now);
        t2.Update(now);
        uint8_t s = 0;
        if (t1.overflow) s |= 0x40;
        if (t2.overflow) s |= 0x20;
        // Bit 7 is the sum of the two flags, so timer 1 alone reads as C0h.
        if (s) s |= 0x80;
        return s;
    }
};

class Module final : public Module_base {
public:
    Module(Section* sec, AdlibCreateValue value);
    ~Module() override;

    void PortWrite(uint32_t port, uint8_t value);
    uint8_t PortRead(uint32_t port);
    void Render(uint64_t frames);
    void ToggleCapture();
    AdlibView View() const;

private:
    void SetMode(Adlib::Mode m);
    void DualWrite(uint32_t chip, uint8_t reg, uint8_t value);
    void Emit(uint32_t reg, uint8_t value);

    IO_readHandler read_[3];
    IO_writeHandler write_[3];
    SoundChannelOwner owner_;
    SoundChannel* channel_ = nullptr;
    Adlib::Mode mode_ = Adlib::Mode::Opl2;
    uint32_t latch_ = 0;
    // In dual mode each chip has its own latched register; latch_ serves the other two modes.
    uint8_t dual_latch_[2] = {0, 0};
    uint64_t last_used_ = 0;
    std::unique_ptr<Adlib::Handler> handler_;
    // Last value written to each register, with the second bank from 100h. Render looks here for
    // held notes and a new capture is handed it.
    uint8_t cache_[512] = {};
    std::unique_ptr<RawOplCapture> capture_;
    OplTimerPair timers_[2];
    uint32_t rate_ = 0;
    bool compat_ = false;
};

Module* module = nullptr;

void ADLIB_WritePort(uint32_t port, uint32_t value, uint32_t) { module->PortWrite(port, static_cast<uint8_t>(value)); }
uint32_t ADLIB_ReadPort(uint32_t port, uint32_t) { return module->PortRead(port); }

Module::Module(Section* sec, AdlibCreateValue value) : Module_base(sec) {
    auto* section = static_cast<Section_prop*>(sec);
    const uint32_t base = static_cast<uint32_t>(section->HexOf("sbbase")) & 0xFFFF;
    rate_ = OPL_ClampRate(section->IntOf("oplrate"));
    const std::string emu = section->StringOf("oplemu");
    channel_ = owner_.Install(ADLIB_Render, rate_, "FM");
    channel_->SetScale(2.0f);
    compat_ = emu == "compat";
    if (compat_)
        handler_ = OPL_CreateCompat(value == AdlibCreateValue::Opl2);
    else
        handler_ = std::make_unique<VLOPL::Handler>();
    // Setup has to come before SetMode, which in dual mode already writes a register to the
    // emulator.
    handler_->Setup(rate_);
    const bool opl2_only = value == AdlibCreateValue::Opl2;
    if (value == AdlibCreateValue::DualOpl2) SetMode(Adlib::Mode::DualOpl2);
    else if (value == AdlibCreateValue::Opl3) SetMode(Adlib::Mode::Opl3);
    else SetMode(Adlib::Mode::Opl2);
    write_[0].Install(0x388, ADLIB_WritePort, IO_WIDTH_BYTE, 4);
    read_[0].Install(0x388, ADLIB_ReadPort, IO_WIDTH_BYTE, 4);
    if (!opl2_only) {
        write_[1].Install(base, ADLIB_WritePort, IO_WIDTH_BYTE, 4);
        read_[1].Install(base, ADLIB_ReadPort, IO_WIDTH_BYTE, 4);
    }
    write_[2].Install(base + 8, ADLIB_WritePort, IO_WIDTH_BYTE, 2);
    read_[2].Install(base + 8, ADLIB_ReadPort, IO_WIDTH_BYTE, 1);
    MAPPER_RegisterHotkey(ADLIB_ToggleRawCapture, 6, 1 | 2, "caprawopl", "Cap OPL");
}

Module::~Module() {
    capture_.reset();
    handler_.reset();
    owner_.Remove();
    channel_ = nullptr;
    for (int i = 2; i >= 0; --i) write_[i].Uninstall();
    for (int i = 2; i >= 0; --i) read_[i].Uninstall();
}

void Module::Emit(uint32_t reg, uint8_t value) {
    // The mask keeps the index inside the 512 bytes of cache_.
    reg &= 0x1FF;
    handler_->WriteRegister(reg, value);
    if (capture_) {
        capture_->WriteRegister(reg, value);
        if (capture_->dead()) {
            capture_.reset();
            GFX_PrintLog("Stopped Raw OPL capturing.");
        }
    }
    cache_[reg] = value;
}

void Module::SetMode(Adlib::Mode m) {
    mode_ = m;
    // Two OPL2 chips are played on one OPL3: bit 0 of register 105h turns on its extended mode,
    // and the second chip lives in the upper bank.
    if (m == Adlib::Mode::DualOpl2) Emit(0x105, 1);
}

void Module::DualWrite(uint32_t chip, uint8_t reg, uint8_t value) {
    // For chip 1 this would land on 105h and could switch off the mode that SetMode turned on.
    if (reg == 0x05) return;
    // An OPL2 has four waveforms, so only two bits of the waveform registers count.
    if (reg > 0xDF) value &= 3;
    if (timers_[chip].Write(reg, value)) return;
    // The guest's upper four bits are replaced by fixed output bits, which puts chip 0 on one side
    // and chip 1 on the other. 3Fh becomes 5Fh for chip 0 and AFh for chip 1.
    if (reg >= 0xC0 && reg <= 0xC8) value = static_cast<uint8_t>((value & 0x0F) | (chip ? 0xA0 : 0x50));
    Emit(reg + (chip ? 0x100u : 0u), value);
}

void Module::PortWrite(uint32_t port, uint8_t value) {
    last_used_ = PIC_MsTicks;
    if (!channel_->enabled) channel_->Enable(true);
    if (port & 1) {
        if (mode_ == Adlib::Mode::DualOpl2) {
            // Bit 3 is set in 388h-38Bh, and those ports address both chips at once. With a base
            // of 220h, ports 220h-221h reach chip 0 and 222h-223h chip 1.
            if (port & 8) {
                DualWrite(0, dual_latch_[0], value);
                DualWrite(1, dual_latch_[1], value);
            } else {
                const uint32_t chip = (port >> 1) & 1;
                DualWrite(chip, dual_latch_[chip], value);
            }
        } else if (!timers_[0].Write(latch_, value)) {
            Emit(latch_, value);
        }
        return;
    }
    switch (mode_) {
    case Adlib::Mode::Opl2: latch_ = handler_->SelectRegister(port, value) & 0xFF; break;
    case Adlib::Mode::Opl3: latch_ = handler_->SelectRegister(port, value) & 0x1FF; break;
    case Adlib::Mode::DualOpl2:
        if (port & 8) dual_latch_[0] = dual_latch_[1] = value;
        else dual_latch_[(port >> 1) & 1] = value;
        break;
    }
}

uint8_t Module::PortRead(uint32_t port) {
    switch (mode_) {
    // The 06h bits read as set on an OPL2 and clear on an OPL3, and programs use that to tell them
    // apart.
    case Adlib::Mode::Opl2: return (port & 3) == 0 ? timers_[0].ReadStatus() | 0x06 : 0xFF;
    case Adlib::Mode::DualOpl2: return (port & 1) ? 0xFF : timers_[(port >> 1) & 1].ReadStatus() | 0x06;
    case Adlib::Mode::Opl3: return (port & 3) == 0 ? timers_[0].ReadStatus() : 0xFF;
    }
    return 0xFF;
}

void Module::Render(uint64_t frames) {
    handler_->RenderFrames(channel_, frames);
    if (PIC_MsTicks - last_used_ > 30000) {
        bool held = false;
        // Bit 5 of B0h-B8h is the key-on bit, checked in both banks. A held note may sound on
        // without further writes, so it restarts the 30 second wait instead of silencing the
        // channel.
        for (uint32_t r = 0xB0; r <= 0xB8; ++r) held = held || (cache_[r] & 0x20) || (cache_[r + 0x100] & 0x20);
        if (held) last_used_ = PIC_MsTicks;
        else channel_->Enable(false);
    }
}

void Module::ToggleCapture() {
    if (capture_) {
        capture_.reset();
        GFX_PrintLog("Stopped Raw OPL capturing.");
    } else {
        GFX_PrintLog("Preparing to capture Raw OPL, will start with first note played.");
        capture_ = std::make_unique<RawOplCapture>(cache_);
    }
}

AdlibView Module::View() const {
    return AdlibView{true, mode_, rate_, compat_, cache_, capture_ != nullptr, capture_ && capture_->open()};
}

}   // namespace

void ADLIB_Create(Section* sec, AdlibCreateValue value) {
    // The old module goes first so that its ports and its channel are released before the new one
    // claims them.
    delete module;
    module = nullptr;
    module = new Module(sec, value);
}

void ADLIB_Teardown(Section*) {
    delete module;
    module = nullptr;
}

void ADLIB_Render(uint64_t frames) {
    if (module) module->Render(frames);
}

void ADLIB_ToggleRawCapture(bool pressed) {
    if (pressed && module) module->ToggleCapture();
}

AdlibView ADLIB_View() {
    if (!module) return AdlibView{false, Adlib::Mode::Opl2, 0, false, nullptr, false, false};
    return module->View();
}
