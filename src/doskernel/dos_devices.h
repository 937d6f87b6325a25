// DOS files and character devices. Every open file and every device is a DOS_File; a guest handle
// leads through its PSP's handle table to an entry of the file table (dos_files.h), which owns the
// object. Character devices are registered once in the device table; opening one makes a handle
// object that forwards to the registered device. Emulation thread only.
//
// Lifetimes: the device table owns its devices. A handle object holds only a weak reference, so a
// device that a module unregisters (serial ports or EMS rebuilt at run time) is deleted at once and
// its remaining handles fail as closed handles instead of reaching a freed object or whatever
// device took the slot next. Files opened through a drive keep that drive object alive (drives.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class DOS_Drive;

inline constexpr uint8_t DOS_NO_DRIVE = 0xff;

// Attribute bits of directory entries and open files.
enum : uint16_t {
    DOS_ATTR_READ_ONLY = 0x01, DOS_ATTR_HIDDEN = 0x02, DOS_ATTR_SYSTEM = 0x04, DOS_ATTR_VOLUME = 0x08,
    DOS_ATTR_DIRECTORY = 0x10, DOS_ATTR_ARCHIVE = 0x20, DOS_ATTR_DEVICE = 0x40,
};
inline constexpr uint32_t DOS_OPEN_NO_INHERIT = 0x80;   // bit 7 of the open mode

class DOS_File {
public:
    DOS_File() = default;
    DOS_File(const DOS_File& other);
    DOS_File& operator=(const DOS_File& other);
    virtual ~DOS_File();

    virtual bool Read(uint8_t* data, uint16_t* size);
    virtual bool Write(const uint8_t* data, uint16_t* size);
    virtual bool Seek(uint32_t* position, uint32_t type);   // 0 start, 1 current, 2 end
    // Runs on every handle close while the object is open, before its count is lowered; file
    // classes release what they hold (and apply a pending time stamp) only when refs is 1.
    virtual bool Close();
    virtual uint16_t DeviceInfo();
    virtual bool IsOpened() const { return open; }
    // Case-insensitive equality with the name and, for a file opened through a drive, the drive.
    virtual bool NameMatches(const char* name, uint8_t on_drive = DOS_NO_DRIVE) const;
    virtual void IncRef() { ++refs; }
    virtual int DecRef() { return --refs; }
    // Takes the time and date from the backing store; true when they are valid.
    virtual bool RefreshTimeFromHost() { return true; }
    // Hands data still buffered on the host side to its store; false when the store refused it.
    virtual bool Flush() { return true; }

    void SetName(const char* name) { name_ = name ? name : ""; }
    const std::string& Name() const { return name_; }

    // A time stamp set through the handle (INT 21h 5701h) waits here for the drive's file class
    // to apply it when the file is closed.
    void SetPendingDateTime(uint16_t new_time, uint16_t new_date);
    bool HasPendingDateTime() const { return pending_stamp_; }

    // The drive object a file was opened through; set by the kernel's open and create. The file
    // keeps the object alive; once the drive is dismounted the handle is no longer valid.
    void AttachDrive(DOS_Drive* drive_object, uint8_t number);
    DOS_Drive* OwnerDrive() const { return owner_; }
    bool DriveGone() const;

    uint32_t flags = 0;   // the open mode: bits 0-1 access, bit 7 not inherited
    uint16_t time = 0;
    uint16_t date = 0;
    uint16_t attr = 0;
    int refs = 0;
    bool open = false;
    uint8_t drive = DOS_NO_DRIVE;

private:
    std::string name_;
    DOS_Drive* owner_ = nullptr;
    bool pending_stamp_ = false;
};

class DOS_Device : public DOS_File {
public:
    DOS_Device() = default;
    // A handle object of the registered device in that slot (open, with its name and flags).
    static DOS_Device* MakeHandle(unsigned slot);

    // A plain DOS_Device is a handle: these forward to the registered device while it exists.
    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    bool Close() override;
    uint16_t DeviceInfo() override;
    bool IsOpened() const override;
    // The control channel (INT 21h 4402h/4403h) at a guest address.
    virtual bool IoctlRead(uint32_t buffer, uint16_t size, uint16_t* retcode);
    virtual bool IoctlWrite(uint32_t buffer, uint16_t size, uint16_t* retcode);

    uint8_t device_slot = 0;   // slot in the DOS device table, set by DOS_RegisterDevice

private:
    std::weak_ptr<DOS_Device> target_;   // set only in handle objects
};

// Reads give zero bytes, writes are swallowed.
class device_NUL : public DOS_Device {
public:
    device_NUL() { SetName("NUL"); }
    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    bool Close() override { return true; }
    uint16_t DeviceInfo() override { return 0x8084; }
    bool IsOpened() const override { return open; }
    bool IoctlRead(uint32_t, uint16_t, uint16_t*) override { return false; }
    bool IoctlWrite(uint32_t, uint16_t, uint16_t*) override { return false; }
};

// No printer is attached: LPT1 behaves as NUL with a printer's information word.
class device_LPT1 final : public device_NUL {
public:
    device_LPT1() { SetName("LPT1"); }
    // A printer as DOS opens it: output until busy from its header, not at end of input.
    uint16_t DeviceInfo() override { return 0xa0c0; }
};

inline constexpr unsigned DOS_DEVICE_SLOTS = 10;
inline constexpr uint8_t DOS_NO_DEVICE = DOS_DEVICE_SLOTS;
// Takes ownership and stores the device in the first free slot (fatal when all are taken).
// Unregistering finds the first device of the argument's name (ignoring case), deletes it and
// frees its slot; no match does nothing. The argument is only read.
void DOS_RegisterDevice(DOS_Device* device);
void DOS_UnregisterDevice(const DOS_File* device);
DOS_Device* DOS_DeviceAt(unsigned slot);   // null for a free slot
// The slot of the device a DOS name refers to ("C:\GAMES\CON.TXT" when C:\GAMES exists, "AUX"
// as COM1, "PRN" as LPT1), DOS_NO_DEVICE when it names none.
uint8_t DOS_LookupDevice(const char* name);
// CON, NUL and LPT1; the shutdown removes them again (other modules remove their own).
void DOS_DevicesInit();
void DOS_DevicesShutdown();
