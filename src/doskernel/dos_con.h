// The console device CON: keyboard input through the guest's INT 16h with DOS line rules, output
// through the video BIOS teletype with a subset of ANSI escape sequences (cursor moves, erasing,
// colours). Every handle of CON reaches this one object (slot 0 of the device table).
#pragma once
#include <cstdint>

#include "doskernel/dos_devices.h"

class device_CON final : public DOS_Device {
public:
    device_CON();
    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    bool Close() override { return true; }
    uint16_t DeviceInfo() override;
    bool IsOpened() const override { return open; }
    bool IoctlRead(uint32_t, uint16_t, uint16_t*) override { return false; }
    bool IoctlWrite(uint32_t, uint16_t, uint16_t*) override { return false; }

    static constexpr unsigned ARGUMENTS = 10;
    uint8_t Attribute() const { return attribute_; }
    bool AttributeEnabled() const { return attribute_enabled_; }

private:
    void ResetEscape();
    void Output(uint8_t byte);
    void FinishSequence(uint8_t final_byte);

    uint8_t readahead_ = 0;
    uint8_t last_written_ = 0;
    bool escape_ = false;
    bool bracket_ = false;
    bool attribute_enabled_ = false;
    uint8_t attribute_ = 0x07;
    uint8_t args_[ARGUMENTS] = {};
    uint8_t arg_index_ = 0;
    int8_t saved_col_ = 0;
    int8_t saved_row_ = 0;
};
