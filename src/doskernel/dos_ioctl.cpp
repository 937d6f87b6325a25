// INT 21h 44h, device I/O control, over the file, device and drive tables; and the input status
// that functions 06h, 0Bh and 0Ch ask for.
#include <cstring>

#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_regs.h"

using namespace dosk;

namespace {

// Serves INT 21h 44h by splitting on AL: drive subfunctions turn BL into a DriveTable index and go
// on to DriveIoctl, while the others look up BX in FileTable and act on that file or device.
// Answers go into guest registers or, for some requests, into memory at DS:DX. A false return from
// this path goes with a DOS error code set beforehand. The input status check shares the file
// table and DeviceInfo bit 6, but sets no error.
bool Fail(uint16_t code) {
    DOS_SetErrorCode(code);
    return false;
}

bool IsFloppy(uint8_t drive) { return drive < 2; }

// Bytes 09h to 1Eh of the caller's block are not written and keep what the program put there.
void WriteDeviceParameters(uint32_t at, uint8_t drive) {
    MEMORY_WriteByte(at + 0x00, 3);
    MEMORY_WriteByte(at + 0x01, IsFloppy(drive) ? 0x14 : 0x05);
    MEMORY_WriteWord(at + 0x02, IsFloppy(drive) ? 0 : 1);
    MEMORY_WriteWord(at + 0x04, 0);
    MEMORY_WriteByte(at + 0x06, 0);
    MEMORY_WriteByte(at + 0x07, drive);
    MEMORY_WriteByte(at + 0x08, 0);
    MEMORY_WriteDword(at + 0x1f, 0xffffffff);
}

void WriteVolumeInformation(uint32_t at, uint8_t drive, bool with_type) {
    char label[11] = {' '};
    const char* text = DriveTable[drive]->VolumeLabel();
    if (!text) text = "";
    const char* dot = std::strchr(text, '.');
    size_t pos = 0;
    const size_t base = dot ? static_cast<size_t>(dot - text) : std::strlen(text);
    // At most 8 characters come from before the dot and 3 from behind it, so pos cannot pass the
    // 11 bytes of label.
    for (size_t i = 0; i < base && pos < 8; ++i) label[pos++] = text[i];
    if (dot)
        for (size_t i = 1; dot[i] && i <= 3; ++i) label[pos++] = dot[i];
    MEMORY_WriteWord(at, 0);
    MEMORY_WriteDword(at + 2, 0x1234);
    for (unsigned i = 0; i < 11; ++i) MEMORY_WriteByte(at + 6 + i, static_cast<uint8_t>(label[i]));
    if (with_type) {
        const char* type = IsFloppy(drive) ? "FAT12   " : "FAT16   ";
        for (unsigned i = 0; i < 8; ++i) MEMORY_WriteByte(at + 0x11 + i, static_cast<uint8_t>(type[i]));
    }
}

// The drive must be checked beforehand, as DOS_Ioctl does: its table entry is used here without a
// test for null.
bool DriveIoctl(uint8_t sub, uint8_t drive) {
    DOS_Drive* d = DriveTable[drive];
    switch (sub) {
    case 0x08:
        if (IsFloppy(drive)) {
            SetAX(0);
            return true;
        }
        if (d->HasRemovableMedia()) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        SetAX(1);
        return true;
    case 0x09:
        SetAX(0x0300);
        SetDX(d->IsNetworkDrive() ? 0x1000 : 0x0802);
        return true;
    case 0x0d: {
        if (d->HasRemovableMedia()) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        const uint32_t at = SegPhys(SEG_DS, DX());
        if (CL() == 0x60) WriteDeviceParameters(at, drive);
        else if (CL() == 0x46 || CL() == 0x66) WriteVolumeInformation(at, drive, CL() == 0x66);
        else return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        return true;
    }
    case 0x0e:
        if (d->HasRemovableMedia()) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        SetAL(0);
        return true;
    default:
        return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    }
}

}  // namespace

bool DOS_Ioctl() {
    const uint8_t sub = AL();
    switch (sub) {
    case 0x04: case 0x05: case 0x08: case 0x09: case 0x0d: case 0x0e: case 0x0f: case 0x11: {
        // BL counts from 1 and the table from 0: BL 3 becomes index 2, while BL 0 takes the
        // current drive.
        const unsigned drive = BL() == 0 ? DOS_KernelCurrentDrive() : BL() - 1u;
        if (drive >= DOS_DRIVES || !DriveTable[drive]) return Fail(DOSERR_INVALID_DRIVE);
        return DriveIoctl(sub, static_cast<uint8_t>(drive));
    }
    case 0x0b:
        if (DX() != 0) return true;
        return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    default:
        break;
    }
    // The order decides which error wins. 12h and above fail as a bad function even with a bad
    // handle, while 10h with a bad handle reports the handle.
    if (sub >= 0x12) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    const uint8_t index = DOS_HandleToFile(BX());
    if (index >= DOS_FILES || !FileTable[index]) return Fail(DOSERR_INVALID_HANDLE);
    if (sub > 0x0e) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    DOS_File* file = FileTable[index];
    const uint16_t info = file->DeviceInfo();
    const bool device = info & 0x8000;
    switch (sub) {
    case 0x00: {
        // A file's low five bits give way to its drive number: info 0040h on drive 3 answers
        // 0043h. A device's word goes out unchanged.
        const uint16_t value = device ? info
            : static_cast<uint16_t>((info & 0xffe0) | (file->drive == DOS_NO_DRIVE ? 2 : file->drive));
        SetDX(value);
        SetAX(value);
        return true;
    }
    case 0x01:
        if (DH() != 0) return Fail(13);
        if (!device) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        SetAL(static_cast<uint8_t>(info));
        return true;
    case 0x02:
    case 0x03: {
        // Bit 15 or bit 14 must be set to get past this test; the cast below then turns away
        // whatever is not a DOS_Device.
        if (info <= 0x3fff) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        auto* dev = dynamic_cast<DOS_Device*>(file);
        if (!dev) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        uint16_t code = 0;
        const uint32_t at = SegPhys(SEG_DS, DX());
        const bool ok = sub == 0x02 ? dev->IoctlRead(at, CX(), &code) : dev->IoctlWrite(at, CX(), &code);
        if (!ok) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
        SetAX(code);
        return true;
    }
    case 0x06: {
        if (device) {
            SetAL(info & 0x40 ? 0x00 : 0xff);
            return true;
        }
        // Seeking is the way to learn both positions, so the last seek must put the old one back,
        // or the program's next read would start at the end. At position 100 of 100 bytes the
        // answer is 00h, at 99 it is FFh.
        uint32_t here = 0, end = 0;
        file->Seek(&here, 1);
        file->Seek(&end, 2);
        SetAL(here < end ? 0xff : 0x00);
        file->Seek(&here, 0);
        return true;
    }
    case 0x07:
        SetAL(0xff);
        return true;
    default:
        return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    }
}

bool DOS_StdinReady() {
    const uint8_t index = DOS_HandleToFile(0);
    // This has to come before the range test, which answers ready for other indexes that have no
    // file.
    if (index == 0xff) return false;
    if (index >= DOS_FILES || !FileTable[index]) return true;
    return !(FileTable[index]->DeviceInfo() & 0x40);
}
