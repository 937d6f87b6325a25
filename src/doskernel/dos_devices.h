// DOS files and character devices, as far as the serial ports need them so far. The DOS kernel
// module will complete these classes (and own the device table); until it lands, the bodies of
// the base operations and of the device table live with the placeholders.
#pragma once
#include <cstdint>
#include <string>

class DOS_File {
public:
    virtual ~DOS_File() = default;
    virtual bool Read(uint8_t* data, uint16_t* size);
    virtual bool Write(const uint8_t* data, uint16_t* size);
    virtual bool Seek(uint32_t* position, uint32_t type);
    virtual bool Close();
    virtual uint16_t DeviceInfo();

    void SetName(const char* name) { name_ = name; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

class DOS_Device : public DOS_File {
public:
    uint8_t device_slot = 0;   // slot in the DOS device table, set by DOS_RegisterDevice
};

inline constexpr unsigned DOS_DEVICE_SLOTS = 10;
// Stores the device in the first free slot (fatal when all are taken). Unregistering finds the
// device of the same name (ignoring case), deletes it and frees its slot; no match does nothing.
void DOS_RegisterDevice(DOS_Device* device);
void DOS_UnregisterDevice(DOS_Device* device);
