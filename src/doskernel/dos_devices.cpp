/*
 * Holds the base behaviour of open files, the table of registered devices and the handle objects
 * that lead to them. A name goes through DOS_LookupDevice to a slot, MakeHandle turns the slot
 * into a handle, and each forwarded call on that handle first locks its weak pointer to the
 * registered device. Once the slot is cleared the lock fails and the calls return false or 0.
 * Files on a drive are tied to it by AttachDrive, and the destructor undoes the tie.
 */
#include "doskernel/dos_devices.h"

#include <strings.h>

#include <cstring>

#include "doskernel/dos_files.h"
#include "doskernel/drives.h"
#include "machine/host.h"
#include "doskernel/dos.h"
#include "doskernel/dos_con.h"

// ---- DOS_File ---------------------------------------------------------------------------------

DOS_File::DOS_File(const DOS_File& other)
    : flags(other.flags), time(other.time), date(other.date), attr(other.attr), refs(other.refs),
      open(other.open), name_(other.name_) {}

// As in the copy constructor, the drive number, the owner and the pending stamp are not taken
// over. The owner counts its files through AttachFile and DetachFile, so a copied pointer would
// make the destructor detach a file that was never attached.
DOS_File& DOS_File::operator=(const DOS_File& other) {
    if (this == &other) return *this;
    flags = other.flags;
    time = other.time;
    date = other.date;
    attr = other.attr;
    refs = other.refs;
    open = other.open;
    name_ = other.name_;
    return *this;
}

DOS_File::~DOS_File() {
    if (owner_) owner_->DetachFile();
}

// The base class refuses everything; a file class overrides what it supports.
bool DOS_File::Read(uint8_t*, uint16_t*) { return false; }
bool DOS_File::Write(const uint8_t*, uint16_t*) { return false; }
bool DOS_File::Seek(uint32_t*, uint32_t) { return false; }
bool DOS_File::Close() { return false; }
uint16_t DOS_File::DeviceInfo() { return 0; }

bool DOS_File::NameMatches(const char* name, uint8_t on_drive) const {
    // An unnamed file matches nothing, not even an empty name.
    if (!name || name_.empty()) return false;
    // A drive-relative path alone names a different file on every drive.
    if (on_drive != drive) return false;
    return strcasecmp(name_.c_str(), name) == 0;
}

void DOS_File::SetPendingDateTime(uint16_t new_time, uint16_t new_date) {
    time = new_time;
    date = new_date;
    pending_stamp_ = true;
}

void DOS_File::AttachDrive(DOS_Drive* drive_object, uint8_t number) {
    // The old drive's count is given up before the pointer is replaced, or it would never drop. A
    // null drive_object leaves the file with just a number and no owner.
    if (owner_) owner_->DetachFile();
    owner_ = drive_object;
    drive = number;
    if (owner_) owner_->AttachFile();
}

// A file without an owner, such as a device handle, never counts as gone.
bool DOS_File::DriveGone() const { return owner_ && owner_->Discarded(); }

// ---- device table -----------------------------------------------------------------------------

namespace {

// The lasting strong references to the devices are here. Handles lock theirs just for the length
// of a call, so clearing a slot outside such a call deletes the device.
std::shared_ptr<DOS_Device> device_table[DOS_DEVICE_SLOTS];
// The devices the kernel itself registered, removed again at its shutdown.
constexpr const char* KERNEL_DEVICES[] = {"CON", "NUL", "LPT1"};

}  // namespace

// Freed slots are used again, lowest first, so a slot number identifies a device only while it
// stays registered.
void DOS_RegisterDevice(DOS_Device* device) {
    for (unsigned i = 0; i < DOS_DEVICE_SLOTS; ++i) {
        if (device_table[i]) continue;
        device_table[i].reset(device);
        device->device_slot = static_cast<uint8_t>(i);
        return;
    }
    FatalExit("DOS:Too many devices added");
}

void DOS_UnregisterDevice(const DOS_File* device) {
    // The registered object itself first: then the argument is not even read, and two devices of
    // one name (two machines alive in one process) each go with their own owner.
    for (std::shared_ptr<DOS_Device>& slot : device_table) {
        if (slot.get() != device) continue;
        slot.reset();
        return;
    }
    // Reached by objects that are not in the table themselves, such as the probe
    // DOS_DevicesShutdown builds from a name. The argument must still be alive here.
    const std::string name = device->Name();
    for (std::shared_ptr<DOS_Device>& slot : device_table) {
        if (!slot || strcasecmp(slot->Name().c_str(), name.c_str()) != 0) continue;
        slot.reset();
        return;
    }
}

DOS_Device* DOS_DeviceAt(unsigned slot) {
    // DOS_NO_DEVICE equals the table size, so a failed lookup passed in here gives null.
    return slot < DOS_DEVICE_SLOTS ? device_table[slot].get() : nullptr;
}

void DOS_DevicesInit() {
    // CON has to be registered first, into an empty table, to get slot 0.
    DOS_RegisterDevice(new device_CON());
    DOS_RegisterDevice(new device_NUL());
    DOS_RegisterDevice(new device_LPT1());
}

void DOS_DevicesShutdown() {
    for (const char* name : KERNEL_DEVICES) {
        DOS_File probe;
        probe.SetName(name);
        DOS_UnregisterDevice(&probe);
    }
}

uint8_t DOS_LookupDevice(const char* name) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return DOS_NO_DEVICE;
    char* candidate = fullname;
    // Cuts the path in two: for "GAMES\CON.TXT", GAMES must be an existing directory and CON.TXT
    // goes on as the candidate. A name without a backslash needs no directory test.
    if (char* slash = strrchr(fullname, '\\')) {
        *slash = 0;
        DOS_Drive* d = DriveTable[drive];
        if (!d || !d->IsDirectory(fullname)) return DOS_NO_DEVICE;
        candidate = slash + 1;
    }
    // The extension does not count, so CON.TXT is CON. This cut must come before the aliases:
    // after them candidate may point to a string literal, which must not be written.
    if (char* dot = strrchr(candidate, '.')) *dot = 0;
    if (strcmp(candidate, "AUX") == 0) candidate = const_cast<char*>("COM1");
    else if (strcmp(candidate, "PRN") == 0) candidate = const_cast<char*>("LPT1");
    for (unsigned i = 0; i < DOS_DEVICE_SLOTS; ++i) {
        if (!device_table[i]) continue;
        if (DOS_WildcardMatch(candidate, device_table[i]->Name().c_str())) return static_cast<uint8_t>(i);
    }
    return DOS_NO_DEVICE;
}

// ---- handle objects ---------------------------------------------------------------------------

DOS_Device* DOS_Device::MakeHandle(unsigned slot) {
    // The slot must be below DOS_DEVICE_SLOTS. A free slot gives null; otherwise the caller gets a
    // new object to own.
    const std::shared_ptr<DOS_Device>& registered = device_table[slot];
    if (!registered) return nullptr;
    DOS_Device* handle = new DOS_Device();
    // Copies just the DOS_File part, name and flags included. The handle keeps the type
    // DOS_Device, whose methods forward; drive and device_slot are set by hand because the
    // assignment leaves them out.
    static_cast<DOS_File&>(*handle) = *registered;
    handle->open = true;
    handle->drive = DOS_NO_DRIVE;
    handle->device_slot = static_cast<uint8_t>(slot);
    handle->target_ = registered;
    return handle;
}

// A handle whose device was unregistered reads as closed although its own flag is still set.
bool DOS_Device::IsOpened() const { return open && !target_.expired(); }

bool DOS_Device::Read(uint8_t* data, uint16_t* size) {
    // The locked pointer keeps the device alive until the call returns, even if its slot is
    // cleared meanwhile. The other forwarding methods work the same way.
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->Read(data, size) : false;
}

bool DOS_Device::Write(const uint8_t* data, uint16_t* size) {
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->Write(data, size) : false;
}

bool DOS_Device::Seek(uint32_t* position, uint32_t type) {
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->Seek(position, type) : false;
}

bool DOS_Device::Close() {
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->Close() : false;
}

uint16_t DOS_Device::DeviceInfo() {
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->DeviceInfo() : 0;
}

bool DOS_Device::IoctlRead(uint32_t buffer, uint16_t size, uint16_t* retcode) {
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->IoctlRead(buffer, size, retcode) : false;
}

bool DOS_Device::IoctlWrite(uint32_t buffer, uint16_t size, uint16_t* retcode) {
    std::shared_ptr<DOS_Device> t = target_.lock();
    return t ? t->IoctlWrite(buffer, size, retcode) : false;
}

// ---- NUL and LPT1 -----------------------------------------------------------------------------

// Nothing ever comes from NUL or an absent printer: every read is at the end of the file, so
// COPY and TYPE end and a program's input runs out instead of yielding zeros for ever.
bool device_NUL::Read(uint8_t*, uint16_t* size) {
    *size = 0;
    return true;
}

// The size stays as passed in, so the caller sees all bytes as written.
bool device_NUL::Write(const uint8_t*, uint16_t*) { return true; }

// Succeeds without touching the position, where CON sets it to 0.
bool device_NUL::Seek(uint32_t*, uint32_t) { return true; }
