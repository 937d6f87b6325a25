/*
 * Records register writes as pairs of a code and a value, with the time between them stored as
 * delay pairs. WriteRegister is the entry point: with no file open it lets Start look for a note,
 * and afterwards it filters, times and stores each write through AddPair. Finish flushes the
 * buffer and rewrites the header, whose totals are known only then. The caller's register cache
 * must still hold the old value during a write, since it serves both to spot repeats and to save
 * the starting state.
 */
#include "sound/opl_capture.h"

#include <cerrno>
#include <cstring>

#include "chipset/pic.h"
#include "frontend/log.h"
#include "sound/capture.h"

// Builds the code-to-register table and its inverse. The codes number 5 + 18 * 5 + 9 * 3 = 122,
// which is MAP_LENGTH; FFh in to_code_ marks a register that is not recorded.
RawOplCapture::RawOplCapture(const uint8_t* cache) : cache_(cache) {
    std::memset(to_reg_, 0xFF, sizeof to_reg_);
    std::memset(to_code_, 0xFF, sizeof to_code_);
    std::memset(header_, 0, sizeof header_);
    std::memset(buffer_, 0, sizeof buffer_);
    static const uint8_t first[5] = {0x01, 0x04, 0x05, 0x08, 0xBD};
    uint8_t code = 0;
    for (uint8_t r : first) to_reg_[code++] = r;
    static const uint8_t ops[18] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09, 0x0A,
                                    0x0B, 0x0C, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    for (uint8_t o : ops)
        for (uint8_t base : {0x20, 0x40, 0x60, 0x80, 0xE0}) to_reg_[code++] = static_cast<uint8_t>(base + o);
    for (uint8_t j = 0; j < 9; ++j)
        for (uint8_t base : {0xA0, 0xB0, 0xC0}) to_reg_[code++] = static_cast<uint8_t>(base + j);
    for (uint8_t c = 0; c < MAP_LENGTH; ++c) to_code_[to_reg_[c]] = c;
}

RawOplCapture::~RawOplCapture() {
    if (file_) Finish();
}

// A short write ends the file and then the capture, as the hot key would, logged once.
bool RawOplCapture::Write(const void* data, size_t n) {
    if (failed_) return false;
    if (n == 0 || std::fwrite(data, 1, n, file_) == n) return true;
    GFX_PrintLog("Raw OPL capture write failed: %s", std::strerror(errno));
    failed_ = true;
    return false;
}

void RawOplCapture::PutHeader32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) header_[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t RawOplCapture::Header32(uint32_t at) const {
    return header_[at] | header_[at + 1] << 8 | header_[at + 2] << 16 | static_cast<uint32_t>(header_[at + 3]) << 24;
}

// The buffer size is even, so a pair is never split. A failed flush closes the file, so callers
// check file_ before adding more.
void RawOplCapture::AddPair(uint8_t code, uint8_t value) {
    buffer_[used_++] = code;
    buffer_[used_++] = value;
    if (used_ == sizeof buffer_) {
        Write(buffer_, used_);
        PutHeader32(12, Header32(12) + used_ / 2);
        used_ = 0;
        if (failed_) Finish();
    }
}

// Needs an open file. The pair count at offset 12 must include the last partial buffer before the
// header is written over the first one.
void RawOplCapture::Finish() {
    Write(buffer_, used_);
    PutHeader32(12, Header32(12) + used_ / 2);
    used_ = 0;
    if (!failed_ && std::fseek(file_, 0, SEEK_SET) == 0) Write(header_, sizeof header_);
    std::fclose(file_);
    file_ = nullptr;
    if (failed_) dead_ = true;
}

// The hardware type only moves up: a nonzero write to 1B0h to 1B8h turns OPL2 into dual OPL2, and
// 104h with 105h already set makes it OPL3.
void RawOplCapture::MarkHardware(uint32_t reg, uint8_t value) {
    if (reg == 0x104 && value && cache_[0x105] && header_[20] != static_cast<uint8_t>(RawOplHardware::Opl3))
        header_[20] = static_cast<uint8_t>(RawOplHardware::Opl3);
    else if (reg >= 0x1B0 && reg <= 0x1B8 && value && header_[20] == static_cast<uint8_t>(RawOplHardware::Opl2))
        header_[20] = static_cast<uint8_t>(RawOplHardware::DualOpl2);
}

void RawOplCapture::Start(uint32_t reg, uint8_t value) {
    const uint32_t low = reg & 0xFF;
    const bool key_on = low >= 0xB0 && low <= 0xB8 && (value & 0x20);
    // Rhythm mode alone (20h) does not start a file; at least one drum bit must be set with it.
    const bool drums = low == 0xBD && (value & 0x3F) > 0x20;
    if (!key_on && !drums) return;
    file_ = CAPTURE_OpenFile("Raw Opl", ".vro");
    if (!file_) return;
    std::memset(header_, 0, sizeof header_);
    std::memcpy(header_, "VLRAWOPL", 8);
    header_[8] = 2;
    header_[23] = SHORT_DELAY;
    header_[24] = LONG_DELAY;
    header_[25] = MAP_LENGTH;
    used_ = 0;
    failed_ = false;
    Write(header_, sizeof header_);
    Write(to_reg_, MAP_LENGTH);
    for (uint32_t i = 0x100; i < 0x200 && file_; ++i) {
        // Skips the key-on registers of both banks, so no note already held is written as part of
        // the starting state.
        if (i >= 0x1B0 && i <= 0x1B8) continue;
        const uint32_t lo = i - 0x100;
        if (cache_[lo] && to_code_[lo] != 0xFF) AddPair(to_code_[lo], cache_[lo]);
        if (cache_[i] && file_) {
            MarkHardware(i, cache_[i]);
            // Bit 7 of the code selects the second bank: register 20h has code 5, and 120h is
            // stored as 85h.
            if (to_code_[lo] != 0xFF) AddPair(static_cast<uint8_t>(to_code_[lo] | 0x80), cache_[i]);
        }
    }
    if (!file_) return;
    MarkHardware(reg, value);
    AddPair(static_cast<uint8_t>(to_code_[low] | (reg & 0x100 ? 0x80 : 0)), value);
    last_ms_ = PIC_MsTicks;
}

void RawOplCapture::WriteRegister(uint32_t reg, uint8_t value) {
    reg &= 0x1FF;
    if (!file_) {
        Start(reg, value);
        return;
    }
    const uint32_t low = reg & 0xFF;
    // Returns before last_ms_ changes, so the time before an ignored write counts towards the next
    // recorded one.
    if (to_code_[low] == 0xFF || cache_[reg] == value) return;
    uint32_t passed = static_cast<uint32_t>(PIC_MsTicks - last_ms_);
    last_ms_ = PIC_MsTicks;
    PutHeader32(16, Header32(16) + passed);
    // A silence above 30 seconds ends the file; this same write opens a new one if it starts a
    // note.
    if (passed > 30000) {
        Finish();
        Start(reg, value);
        return;
    }
    while (passed > 0 && file_) {
        if (passed > 256) {
            // Each delay value is stored less one. For 700 ms, a long delay of 1 covers 2 * 256 =
            // 512 ms and a short one of 187 covers the other 188.
            AddPair(LONG_DELAY, static_cast<uint8_t>((passed >> 8) - 1));
            passed &= 0xFF;
        } else {
            AddPair(SHORT_DELAY, static_cast<uint8_t>(passed - 1));
            passed = 0;
        }
    }
    if (!file_) return;
    MarkHardware(reg, value);
    AddPair(static_cast<uint8_t>(to_code_[low] | (reg & 0x100 ? 0x80 : 0)), value);
}
