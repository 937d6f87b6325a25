// The CD-ROM extension (version 2.23): drive table, device header and requests, INT 2Fh 15xxh.
#include "doskernel/mscdex.h"

#include <algorithm>
#include <cstring>

#include "bios/diskimage.h"
#include "doskernel/cdrom.h"
#include "doskernel/cdrom_host.h"
#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_regs.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "processor/cpu.h"

using namespace dosk;

namespace {

// Turns guest CD requests into calls on one CDROM_Interface per drive and writes the answers back
// into guest memory. Requests arrive through Int2fHandler, through the strategy and interrupt
// stubs of the device header, or through the IOCTL methods of the DOS device. Function 10h of the
// interrupt and the header stubs both end in DeviceInterrupt, which dispatches on the command byte
// and builds the status word. They all share the single Mscdex object, which lives from
// MSCDEX_Create to MSCDEX_Teardown, and its drive records carry audio state and the last outcome
// from one step to the next.
constexpr uint32_t kChainEnd = 0xFFFFFFFF;
constexpr unsigned kChainLimit = 64;   // a guest may relink the chain into a loop
// Two seconds at 75 frames each: disc time 00:02:00 is sector 0, so this is the difference between
// a disc time in frames and a sector number.
constexpr uint32_t kFramesLeadIn = 150;

// letter counts from 0 for A. audio_start is a sector number without the lead-in, and after a
// pause it holds the position reached. last_result starts true and is set back to true after each
// device request, so a command that never touches the drive reports success.
struct DriveRecord {
    uint8_t letter = 0, physical = 0;
    bool playing = false, paused = false;
    uint32_t audio_start = 0, audio_length = 0;
    bool last_result = true;
};

// Entries 0 to count - 1 of the three arrays belong together by subunit, so attach and detach must
// shift all three alike. The letters in use are consecutive and ascending. header_seg and
// scratch_seg stay zero until their guest memory is first needed.
struct Mscdex {
    unsigned count = 0;
    DriveRecord records[MSCDEX_MAX_DRIVES];
    std::unique_ptr<CDROM_Interface> interfaces[MSCDEX_MAX_DRIVES];
    CdMsf lead_outs[MSCDEX_MAX_DRIVES];
    uint16_t header_seg = 0, scratch_seg = 0;
    uint32_t strategy_cb = 0, interrupt_cb = 0;
    uint32_t request = 0;
    int forced_cd = -1;   // host CD number for the next attach
};
Mscdex* mscdex = nullptr;

// Takes 0 for A, not a character. Some callers pass a whole guest CX, so a value such as 0103h
// matches no record and gives -1 instead of being cut down to drive 3.
int SubunitOf(unsigned letter_index) {
    if (!mscdex) return -1;
    for (unsigned i = 0; i < mscdex->count; ++i)
        if (mscdex->records[i].letter == letter_index) return static_cast<int>(i);
    return -1;
}
int SubunitOfLetter(char letter) { return letter >= 'A' && letter <= 'Z' ? SubunitOf(static_cast<unsigned>(letter - 'A')) : -1; }

// Callers pass subunit numbers read from guest requests, so the bound is checked here. The pointer
// holds only until the drive is detached or its image is replaced, because the table owns the
// interface.
CDROM_Interface* Iface(unsigned subunit) {
    return mscdex && subunit < mscdex->count ? mscdex->interfaces[subunit].get() : nullptr;
}

uint32_t HeaderPhys() { return Phys(mscdex->header_seg, 0); }

uint32_t Scratch() {
    // Allocated once and then reused: 294 paragraphs are 4704 bytes. GetDirEntry works
    // CD_RAW_SECTOR bytes into the block, while the descriptor and label reads use its beginning.
    if (!mscdex->scratch_seg) mscdex->scratch_seg = DOS_AllocPrivate(294);
    return Phys(mscdex->scratch_seg, 0);
}

// The packed time has the minute in bits 16-23, the second in bits 8-15 and the frame in the low
// byte. 010203h gives 4500 + 150 + 3 = 4653 frames, which is sector 4503. Times inside the lead-in
// give 0 instead of wrapping around.
uint32_t SectorOfMsf(uint32_t redbook) {
    const uint32_t f = (redbook >> 16 & 0xFF) * 4500 + (redbook >> 8 & 0xFF) * 75 + (redbook & 0xFF);
    return f >= kFramesLeadIn ? f - kFramesLeadIn : 0;
}
uint32_t FramesOf(const CdMsf& m) { return m.minute * 4500u + m.second * 75u + m.frame; }

bool ReadSectors(unsigned subunit, bool raw, uint32_t start, uint32_t count, uint32_t buffer) {
    CDROM_Interface* cd = Iface(subunit);
    if (!cd) return false;
    // Charges the guest 8192 cycles per sector so that a read takes emulated time. The sum is done
    // in 64 bits because count comes from the guest, and at least 5 cycles are left in the slice.
    const int64_t cost = int64_t{count} * 8192;
    cycles_left_slice = cycles_left_slice - cost > 5 ? static_cast<int32_t>(cycles_left_slice - cost) : 5;
    const bool ok = cd->ReadSectorRange(buffer, raw, start, count);
    mscdex->records[subunit].last_result = ok;
    return ok;
}

// Sector 16 + index of the drive, cooked, into the buffer: 1 primary, FFh terminator, 0 other.
bool ReadVolumeDescriptor(unsigned letter_index, uint16_t index, uint32_t buffer, uint16_t& error) {
    const int s = SubunitOf(letter_index);
    if (s < 0) {
        error = 0x0F;
        return false;
    }
    if (!ReadSectors(static_cast<unsigned>(s), false, 16u + index, 1, buffer)) {
        error = 0x15;
        return false;
    }
    char id[5];
    MEMORY_CopyToHost(buffer + 1, id, 5);
    // Bytes 1 to 5 of an ISO 9660 volume descriptor hold CD001. The sector is in the caller's
    // buffer by now, so a disc of another format still overwrites that buffer before the call
    // fails.
    if (memcmp(id, "CD001", 5) != 0) {
        error = 0x0B;
        return false;
    }
    const uint8_t type = MEMORY_ReadByte(buffer);
    error = type == 1 ? 1 : type == 0xFF ? 0xFF : 0;
    return true;
}

// The outputs count only when this returns true. The outcome is also kept in last_result, from
// which DeviceInterrupt makes the status word.
bool DiscInfo(unsigned subunit, int& first, int& last, CdMsf& lead_out) {
    CDROM_Interface* cd = Iface(subunit);
    if (!cd) return false;
    cd->OnNewMedia();
    const bool ok = cd->TrackRange(&first, &last, &lead_out);
    mscdex->records[subunit].last_result = ok;
    return ok;
}

// A disc is recognised by its lead-out time alone, so two discs of equal length count as the same
// one. The stored time starts at zero, which makes the first successful check after an attach
// report a change.
bool MediaSwappedAt(unsigned subunit) {
    int first = 0, last = 0;
    CdMsf lead_out;
    if (!DiscInfo(subunit, first, last, lead_out)) {
        // One unreadable disc clears the stored times of all drives, so the next readable check on
        // each of them reports a change too.
        for (CdMsf& m : mscdex->lead_outs) m = {};
        return true;
    }
    CdMsf& stored = mscdex->lead_outs[subunit];
    if (stored.minute == lead_out.minute && stored.second == lead_out.second && stored.frame == lead_out.frame)
        return false;
    stored = lead_out;
    Iface(subunit)->OnNewMedia();
    return true;
}

bool PlayAudio(unsigned subunit, uint32_t start, uint32_t count) {
    CDROM_Interface* cd = Iface(subunit);
    if (!cd) return false;
    DriveRecord& r = mscdex->records[subunit];
    // A paused drive asked to play from exactly the sector where it paused is resumed. A different
    // start, or a drive that is not paused, begins a new playback with the given length.
    const bool ok = r.paused && r.audio_start == start ? cd->PauseResume(true) : cd->PlayFromSector(start, count);
    r.last_result = ok;
    if (ok) {
        r.playing = true;
        r.paused = false;
        r.audio_start = start;
        r.audio_length = count;
    }
    return ok;
}

bool StopAudio(unsigned subunit) {
    CDROM_Interface* cd = Iface(subunit);
    if (!cd) return false;
    DriveRecord& r = mscdex->records[subunit];
    bool ok;
    // Stopping works in two stages. The first stop of a playing drive only pauses it and notes the
    // position for a later resume; a second stop finds playing false, ends playback and forgets
    // the range.
    if (r.playing) {
        ok = cd->PauseResume(false);
        if (ok) {
            uint8_t attr, track, index;
            CdMsf rel, abs;
            if (cd->SubchannelPosition(&attr, &track, &index, &rel, &abs))
                r.audio_start = SectorOfMsf(static_cast<uint32_t>(abs.minute << 16 | abs.second << 8 | abs.frame));
            r.paused = true;
        }
    } else {
        ok = cd->StopPlayback();
        if (ok) {
            r.paused = false;
            r.audio_start = r.audio_length = 0;
        }
    }
    r.playing = false;
    r.last_result = ok;
    return ok;
}

bool AudioStatus(unsigned subunit, bool& playing, bool& paused, CdMsf& start, CdMsf& end) {
    CDROM_Interface* cd = Iface(subunit);
    playing = paused = false;
    start = end = {};
    // When the interface is missing or gives no status, both flags are cleared again and the times
    // stay zero, so callers may use the outputs without looking at the return value.
    if (!cd || !cd->PlaybackStatus(&playing, &paused)) {
        playing = paused = false;
        return false;
    }
    const DriveRecord& r = mscdex->records[subunit];
    // Sector numbers become disc times by adding the lead-in back: sector 0 is reported as
    // 00:02:00.
    start = CDROM_FramesToMsf(uint64_t{r.audio_start} + kFramesLeadIn);
    end = CDROM_FramesToMsf(uint64_t{r.audio_length} + kFramesLeadIn);
    return true;
}

uint16_t DeviceStatus(unsigned subunit) {
    CDROM_Interface* cd = Iface(subunit);
    bool present = false, changed = false, open = false;
    const bool ok = cd && cd->TrayStatus(&present, &changed, &open);
    if (cd) mscdex->records[subunit].last_result = ok;
    // Bit 0 is set for an open tray and bit 11 for a missing disc; the other bits are fixed.
    // Without an interface present stays false, which gives 0A14h.
    return static_cast<uint16_t>(0x0214 | (open ? 1 : 0) | (present ? 0 : 1 << 11));
}

void WriteMsf(uint32_t at, const CdMsf& m) {   // frame, second, minute, 0
    MEMORY_WriteByte(at, m.frame);
    MEMORY_WriteByte(at + 1, m.second);
    MEMORY_WriteByte(at + 2, m.minute);
    MEMORY_WriteByte(at + 3, 0);
}

// The first byte of the control block selects the query and the answer goes right behind it.
// Returns 0 on success, 3 for an unknown code, mode or drive, and 5 when the track range can't be
// read.
uint16_t IoctlInput(uint32_t block, unsigned subunit) {
    CDROM_Interface* cd = Iface(subunit);
    if (!cd) return 3;
    switch (MEMORY_ReadByte(block)) {
    case 0: MEMORY_WriteDword(block + 1, RealPtr(mscdex->header_seg, 0)); break;
    case 1: {
        uint8_t attr = 0, track = 0, index = 0;
        CdMsf rel, abs;
        mscdex->records[subunit].last_result = cd->SubchannelPosition(&attr, &track, &index, &rel, &abs);
        const uint8_t mode = MEMORY_ReadByte(block + 1);
        // Mode 0 wants a sector number and mode 1 a disc time. The mode is read from the guest's
        // block and stays in place; the position follows it at offset 2.
        if (mode == 0) {
            const uint32_t f = FramesOf(abs);
            MEMORY_WriteDword(block + 2, f >= kFramesLeadIn ? f - kFramesLeadIn : f);
        } else if (mode == 1) {
            WriteMsf(block + 2, abs);
        } else {
            return 3;
        }
        break;
    }
    case 6: MEMORY_WriteDword(block + 1, DeviceStatus(subunit)); break;
    case 7: {
        const uint8_t mode = MEMORY_ReadByte(block + 1);
        if (mode > 1) return 3;
        MEMORY_WriteWord(block + 2, mode ? CD_RAW_SECTOR : CD_COOKED_SECTOR);
        break;
    }
    case 8: {
        int first = 0, last = 0;
        CdMsf lead_out;
        // A failed read answers with size 0 and still succeeds, whereas code 10 returns an error
        // for the same failure.
        MEMORY_WriteDword(block + 1, DiscInfo(subunit, first, last, lead_out) ? FramesOf(lead_out) : 0);
        break;
    }
    case 9: MEMORY_WriteByte(block + 1, BIOS_TakeSwapFlag() ? 0xFF : 1); break;
    case 10: {
        int first = 0, last = 0;
        CdMsf lead_out;
        if (!DiscInfo(subunit, first, last, lead_out)) return 5;
        MEMORY_WriteByte(block + 1, static_cast<uint8_t>(first));
        MEMORY_WriteByte(block + 2, static_cast<uint8_t>(last));
        WriteMsf(block + 3, lead_out);
        break;
    }
    case 11: {
        CdMsf start;
        uint8_t attr = 0;
        // A track the interface can't describe is reported as time zero with attribute 0, not as
        // an error, so the guest never sees half-filled values.
        if (!cd->TrackInfo(MEMORY_ReadByte(block + 1), &start, &attr)) start = {}, attr = 0;
        WriteMsf(block + 2, start);
        MEMORY_WriteByte(block + 6, attr);
        break;
    }
    case 12: {
        uint8_t attr = 0, track = 0, index = 0;
        CdMsf rel, abs;
        if (!cd->SubchannelPosition(&attr, &track, &index, &rel, &abs)) attr = track = index = 0, rel = abs = {};
        const uint8_t bytes[11] = {attr, track, index, rel.minute, rel.second, rel.frame, 0,
                                   abs.minute, abs.second, abs.frame, 0};
        MEMORY_CopyFromHost(block + 1, bytes, 10);
        break;
    }
    case 14: {
        uint8_t attr = 0;
        std::string upc;
        mscdex->records[subunit].last_result = cd->ReadUpc(&attr, upc);
        uint8_t bytes[9] = {attr};
        // At most 7 bytes are taken behind the attribute, so the ninth byte stays zero and a
        // shorter code is padded with zeros.
        memcpy(bytes + 1, upc.data(), std::min<size_t>(upc.size(), 7));
        MEMORY_CopyFromHost(block + 1, bytes, 9);
        break;
    }
    case 15: {
        bool playing, paused;
        CdMsf start, end;
        AudioStatus(subunit, playing, paused, start, end);
        MEMORY_WriteByte(block + 1, paused);
        const uint8_t bytes[8] = {start.minute, start.second, start.frame, 0, end.minute, end.second, end.frame, 0};
        MEMORY_CopyFromHost(block + 3, bytes, 8);
        break;
    }
    default: return 3;
    }
    return 0;
}

// Returns 0 on success, 2 when the drive refuses and 3 for an unknown code or drive. Codes 1 and 3
// are accepted without any effect.
uint16_t IoctlOutput(uint32_t block, unsigned subunit) {
    CDROM_Interface* cd = Iface(subunit);
    if (!cd) return 3;
    switch (MEMORY_ReadByte(block)) {
    case 0: return cd->LoadOrEject(true) ? 0 : 2;
    case 1: case 3: return 0;
    case 2: return StopAudio(subunit) ? 0 : 2;
    case 5: return cd->LoadOrEject(false) ? 0 : 2;
    default: return 3;
    }
}

// Only remembers where the request lies; the work is done when DOS or the program calls the
// interrupt entry next, as device drivers are split into these two calls.
uintptr_t DeviceStrategy() {
    mscdex->request = SegPhys(SEG_ES, BX());
    return 0;
}

// Also called directly by function 10h of INT 2Fh, which sets the request address itself. Results
// go back through the status word at offset 3 of the request, not through registers.
uintptr_t DeviceInterrupt() {
    if (!mscdex || !mscdex->request) return 0;
    const uint32_t req = mscdex->request;
    const unsigned subunit = MEMORY_ReadByte(req + 1);
    // Offset 14 is a far pointer for the read and IOCTL commands, but command 132 keeps its start
    // sector there and reads the same field again as a plain number.
    const uint32_t transfer = RealToPhys(MEMORY_ReadDword(req + 14));
    const bool redbook = MEMORY_ReadByte(req + 13) != 0;
    uint16_t error = 0;
    if (subunit < mscdex->count) {
        switch (MEMORY_ReadByte(req + 2)) {
        case 3: error = IoctlInput(transfer, subunit); break;
        case 12: error = IoctlOutput(transfer, subunit); break;
        case 128: case 130: {
            uint32_t start = MEMORY_ReadDword(req + 20);
            // A nonzero byte at offset 13 says that the start is a packed disc time and not a
            // sector number.
            if (redbook) start = SectorOfMsf(start);
            ReadSectors(subunit, MEMORY_ReadByte(req + 24) == 1, start, MEMORY_ReadWord(req + 18), transfer);
            break;
        }
        case 132: {
            uint32_t start = MEMORY_ReadDword(req + 14);
            if (redbook) start = SectorOfMsf(start);
            PlayAudio(subunit, start, MEMORY_ReadDword(req + 18));
            break;
        }
        case 133: StopAudio(subunit); break;
        // Resume replays the stored range. After a pause audio_start equals the start passed here,
        // so PlayAudio takes its resume branch.
        case 136: {
            const DriveRecord& r = mscdex->records[subunit];
            PlayAudio(subunit, r.audio_start, r.audio_length);
            break;
        }
        default: break;
        }
    }
    // This value stands when the subunit is not in the table, in which case no record may be
    // touched.
    uint16_t status = 0x8002;
    if (subunit < mscdex->count) {
        DriveRecord& r = mscdex->records[subunit];
        // The low byte is the IOCTL code, and the high bit pattern depends on the last drive
        // access. A successful read gives 0100h, or 0300h while audio is playing.
        status = static_cast<uint16_t>((error & 0xFF) | (r.last_result ? 0x0100 : 0x8000));
        // Asks the interface again because audio can run out by itself; this is where the playing
        // flag is cleared when that has happened.
        if (r.playing) {
            bool playing, paused;
            CdMsf s, e;
            if (!AudioStatus(subunit, playing, paused, s, e)) playing = false;
            r.playing = playing;
            if (playing) status |= 0x0200;
        }
        r.last_result = true;
    }
    MEMORY_WriteWord(req + 3, status);
    return 0;
}

void BuildHeader() {
    // Two paragraphs, 32 bytes, are exactly filled: 22 bytes of header and two stubs of 5 bytes,
    // at offsets 22 and 27.
    mscdex->header_seg = DOS_AllocPrivate(2);
    const uint32_t h = HeaderPhys();
    MEMORY_WriteDword(h, kChainEnd);
    MEMORY_WriteWord(h + 4, 0xC800);
    MEMORY_WriteWord(h + 6, 22);
    MEMORY_WriteWord(h + 8, 27);
    MEMORY_CopyFromHost(h + 10, "MSCD001 ", 8);
    MEMORY_WriteWord(h + 18, 0);
    MEMORY_WriteByte(h + 20, 0);
    MEMORY_WriteByte(h + 21, 0);
    mscdex->strategy_cb = CALLBACK_AllocateSlot();
    mscdex->interrupt_cb = CALLBACK_AllocateSlot();
    callback_handlers[mscdex->strategy_cb] = DeviceStrategy;
    callback_handlers[mscdex->interrupt_cb] = DeviceInterrupt;
    CALLBACK_SetLabel(mscdex->strategy_cb, "MSCDEX strategy");
    CALLBACK_SetLabel(mscdex->interrupt_cb, "MSCDEX interrupt");
    const uint32_t stubs[2] = {mscdex->strategy_cb, mscdex->interrupt_cb};
    for (unsigned i = 0; i < 2; ++i) {
        // Each stub is the emulator's callback opcode with the slot number, low byte first, then
        // CBh, a far return to whoever called the entry point.
        const uint8_t stub[5] = {0xFE, 0x38, static_cast<uint8_t>(stubs[i]), static_cast<uint8_t>(stubs[i] >> 8), 0xCB};
        MEMORY_CopyFromHost(h + 22 + 5 * i, stub, 5);
    }
    // Appended at the end of the chain; a chain that loops is left as it is.
    uint32_t link = RealPtr(DOS_LOL_SEG, 0x48);
    for (unsigned i = 0; i < kChainLimit; ++i) {
        // The first dword of a device header points to the next header, so the same read serves
        // the starting link and every hop after it.
        const uint32_t next = MEMORY_ReadDword(RealToPhys(link));
        if (next == kChainEnd) {
            MEMORY_WriteDword(RealToPhys(link), RealPtr(mscdex->header_seg, 0));
            return;
        }
        link = next;
    }
    GFX_PrintLog("MSCDEX: device chain has no end, MSCD001 not linked");
}

// Must run after each change of the table, since the guest reads the first letter and the drive
// count straight from the header. The letter is stored counting from 1, so D is 4.
void SetHeaderDrives() {
    const uint32_t h = HeaderPhys();
    const bool any = mscdex->count > 0;
    // With no drives both entry points move to offset 26, the far return ending the first stub (22
    // + 4), so calls to the driver come back at once without reaching a callback.
    MEMORY_WriteWord(h + 6, any ? 22 : 26);
    MEMORY_WriteWord(h + 8, any ? 27 : 26);
    MEMORY_WriteByte(h + 20, any ? mscdex->records[0].letter + 1 : 0);
    MEMORY_WriteByte(h + 21, mscdex->count);
}

// 150Fh: the record of a path on the disc. F66/F57: a zero-terminated path, signed sizes.
bool GetDirEntry(unsigned letter_index, bool copy_flag, uint32_t path_address, uint32_t buffer, uint16_t& result) {
    result = 0;
    const int s = SubunitOf(letter_index);
    if (s < 0) return false;
    char text[256];
    MEMORY_StringToHost(path_address, text, 255);
    std::string path = text;
    if (!path.empty() && path[0] == '\\') path.erase(0, 1);
    for (char& c : path) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Drops one closing dot, so README. is looked up as README, while a lone dot and a lone pair
    // of dots are kept.
    if (path.size() > 1 && path != ".." && path.back() == '.') path.pop_back();

    const uint32_t sector_buffer = Scratch() + CD_RAW_SECTOR;
    if (!ReadSectors(static_cast<unsigned>(s), false, 16, 1, sector_buffer)) return false;
    uint8_t sector[CD_COOKED_SECTOR];
    MEMORY_CopyToHost(sector_buffer, sector, sizeof(sector));
    const bool iso = memcmp(sector + 1, "CD001", 5) == 0;
    if (!iso) GFX_PrintLog("MSCDEX: GetDirEntry: Not an ISO 9960 CD.");
    // The root directory record starts at byte 156 of the descriptor; its sector is at 156 + 2 and
    // its size at 156 + 10, both stored low byte first.
    uint32_t dir_sector = static_cast<uint32_t>(sector[158] | sector[159] << 8 | sector[160] << 16) | uint32_t{sector[161]} << 24;
    int64_t dir_size = static_cast<int64_t>(static_cast<uint32_t>(sector[166] | sector[167] << 8 | sector[168] << 16) |
                                            uint32_t{sector[169]} << 24);
    if (dir_size <= 0) {
        result = 2;
        return false;
    }
    size_t at = 0;
    for (;;) {
        size_t end = path.find('\\', at);
        const bool last_component = end == std::string::npos;
        if (last_component) end = path.size();
        const std::string component = path.substr(at, end - at);
        bool found = false;
        // Reads the directory one sector at a time: a size of 4096 allows two passes, and a
        // remainder below a full sector still gets its own pass before the size drops to zero or
        // less.
        while (!found && dir_size > 0) {
            if (!ReadSectors(static_cast<unsigned>(s), false, dir_sector, 1, sector_buffer)) return false;
            MEMORY_CopyToHost(sector_buffer, sector, sizeof(sector));
            // Records don't cross sector boundaries, so a zero length byte means that the rest of
            // the sector is unused. The fixed 33 bytes must fit before the name length may be
            // read, and the name is checked after that.
            for (uint32_t off = 0; off + 33 <= CD_COOKED_SECTOR && sector[off] != 0; off += sector[off]) {
                const uint8_t len = sector[off + 32];
                if (off + 33 + len > CD_COOKED_SECTOR) break;
                std::string name(reinterpret_cast<const char*>(sector + off + 33), len);
                const size_t semi = name.find(';');
                // Names on the disc usually carry a version, so README.TXT;1 matches both with and
                // without its ending.
                if (name == component || (semi != std::string::npos && name.substr(0, semi) == component)) {
                    found = true;
                    if (!last_component) {
                        // The matched record becomes the directory to search for the next
                        // component, starting from its first sector.
                        dir_sector = static_cast<uint32_t>(sector[off + 2] | sector[off + 3] << 8 | sector[off + 4] << 16) |
                                     uint32_t{sector[off + 5]} << 24;
                        dir_size = static_cast<uint32_t>(sector[off + 10] | sector[off + 11] << 8 | sector[off + 12] << 16) |
                                   uint32_t{sector[off + 13]} << 24;
                    } else if (!copy_flag) {
                        MEMORY_CopyFromHost(buffer, sector + off, std::min<uint32_t>(sector[off], CD_COOKED_SECTOR - off));
                    } else {
                        // Rebuilds the record in a fixed layout of 64 bytes, of which bytes 5 and
                        // 6 read as 0800h, the 2048 bytes of a block. The name is cut at 38 bytes
                        // so that it ends within the structure.
                        uint8_t rec[64] = {};
                        const uint8_t* r = sector + off;
                        rec[0] = r[1];
                        memcpy(rec + 1, r + 2, 4);
                        rec[6] = 8;
                        memcpy(rec + 7, r + 10, 4);
                        memcpy(rec + 11, r + 18, 7);
                        rec[18] = r[25];
                        rec[19] = r[26];
                        rec[20] = r[27];
                        memcpy(rec + 21, r + 28, 2);
                        rec[23] = len;
                        memcpy(rec + 24, r + 33, std::min<uint8_t>(len, 38));
                        MEMORY_CopyFromHost(buffer, rec, sizeof(rec));
                    }
                    break;
                }
            }
            if (!found) {
                dir_size -= CD_COOKED_SECTOR;
                ++dir_sector;
            }
        }
        if (!found) {
            result = 2;
            return false;
        }
        if (last_component) {
            // Tells the caller the disc format: 1 for ISO 9660, 0 for a descriptor without the
            // CD001 mark.
            result = iso ? 1 : 0;
            return true;
        }
        at = end + 1;
    }
}

// Puts the carry flag into the flags saved on the guest's stack, since those are what the program
// sees after the interrupt returns. AX is left alone on success.
void Int2fResult(bool ok, uint16_t error) {
    if (!ok) SetAX(error);
    CALLBACK_SetStackedCF(!ok);
}

bool Int2fHandler() {
    if (AH() == 0x11) {
        if (AL() == 0) {
            // The interrupt pushed IP, CS and the flags, 6 bytes, so this is the word the program
            // pushed just before. Changing DADAh to ADADh there is how MSCDEX makes itself known.
            const uint32_t word = SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 6));
            if (MEMORY_ReadWord(word) == 0xDADA) MEMORY_WriteWord(word, 0xADAD);
            SetAL(0xFF);
        } else {
            Int2fResult(false, 0x49);
        }
        return true;
    }
    if (AH() != 0x15) return false;
    const uint32_t es_bx = SegPhys(SEG_ES, BX());
    const unsigned letter = CX();
    switch (AL()) {
    case 0x00:
        SetBX(static_cast<uint16_t>(mscdex->count));
        if (mscdex->count) SetCX(mscdex->records[0].letter);
        SetAL(0xFF);
        break;
    case 0x01:
        // Five bytes per drive: the subunit number, then the far pointer to the one header that
        // all drives share.
        for (unsigned i = 0; i < mscdex->count; ++i) {
            MEMORY_WriteByte(es_bx + 5 * i, i);
            MEMORY_WriteDword(es_bx + 5 * i + 1, RealPtr(mscdex->header_seg, 0));
        }
        break;
    case 0x02: case 0x03: case 0x04: {
        uint16_t error = 0;
        const uint32_t scratch = SubunitOf(letter) >= 0 ? Scratch() : 0;
        // Only the primary descriptor, type 1, holds these names, so another type is refused like
        // a missing drive.
        if (!scratch || !ReadVolumeDescriptor(letter, 0, scratch, error) || error != 1) {
            Int2fResult(false, 0x0F);
            break;
        }
        static const uint16_t kOffsets[3] = {702, 739, 776};
        // The three file names are 37 bytes each in the descriptor; the 38th byte stays zero and
        // ends the string.
        uint8_t name[38] = {};
        MEMORY_CopyToHost(scratch + kOffsets[AL() - 2], name, 37);
        MEMORY_CopyFromHost(es_bx, name, 38);
        Int2fResult(true, 0);
        break;
    }
    case 0x05: {
        uint16_t error = 0;
        const bool ok = ReadVolumeDescriptor(letter, DX(), es_bx, error);
        // AX is set on success as well, because it then carries the descriptor type.
        SetAX(error);
        CALLBACK_SetStackedCF(!ok);
        break;
    }
    case 0x08: {
        const int s = SubunitOf(letter);
        const uint32_t start = static_cast<uint32_t>(SI()) << 16 | DI();
        const bool ok = s >= 0 && ReadSectors(static_cast<unsigned>(s), false, start, DX(), es_bx);
        if (ok) SetAX(0);
        Int2fResult(ok, 0x0F);
        break;
    }
    case 0x09: Int2fResult(false, 0x01); break;
    case 0x0B:
        SetAX(SubunitOf(letter) >= 0 ? 0x5AD8 : 0);
        SetBX(0xADAD);
        break;
    // Major version 2 in the high byte and 17h, decimal 23, in the low byte.
    case 0x0C: SetBX(0x0217); break;
    case 0x0D:
        for (unsigned i = 0; i < mscdex->count; ++i) MEMORY_WriteByte(es_bx + i, mscdex->records[i].letter);
        break;
    case 0x0E:
        // BX 0 reads the descriptor preference and gets 0100h in DX. BX 1 sets it, where only DH =
        // 1 is accepted; everything else ends with error 1.
        if (SubunitOf(letter) < 0) Int2fResult(false, 0x0F);
        else if (BX() == 0) guest_regs.edx = (guest_regs.edx & ~0xFFFFu) | 0x0100, Int2fResult(true, 0);
        else if (BX() == 1 && DH() == 1) Int2fResult(true, 0);
        else Int2fResult(false, 0x01);
        break;
    case 0x0F: {
        uint16_t result = 0;
        const bool ok = GetDirEntry(CL(), CH() & 1, es_bx, Phys(SI(), DI()), result);
        SetAX(result);
        CALLBACK_SetStackedCF(!ok);
        break;
    }
    case 0x10: {
        const int s = SubunitOf(letter);
        if (s < 0) {
            Int2fResult(false, 0x0F);
            break;
        }
        // The drive comes in CX, so the subunit in the request is overwritten before
        // DeviceInterrupt reads it. A failing command shows only in the request's status word;
        // carry reports just an unknown drive.
        MEMORY_WriteByte(es_bx + 1, static_cast<uint8_t>(s));
        mscdex->request = es_bx;
        DeviceInterrupt();
        Int2fResult(true, 0);
        break;
    }
    default: break;
    }
    return true;
}

// Opening MSCD001 as a file gives only the IOCTL route; plain reads, writes and seeks fail. IOCTL
// calls name no drive and go to subunit 0.
class device_MSCDEX final : public DOS_Device {
public:
    device_MSCDEX() { SetName("MSCD001"); }
    bool Read(uint8_t*, uint16_t*) override { return false; }
    bool Write(const uint8_t*, uint16_t*) override { return false; }
    bool Seek(uint32_t*, uint32_t) override { return false; }
    bool Close() override { return false; }
    uint16_t DeviceInfo() override { return 0xC880; }
    bool IoctlRead(uint32_t buffer, uint16_t size, uint16_t* retcode) override {
        if (!mscdex || IoctlInput(buffer, 0) != 0) return false;
        *retcode = size;
        return true;
    }
    bool IoctlWrite(uint32_t buffer, uint16_t size, uint16_t* retcode) override {
        if (!mscdex || IoctlOutput(buffer, 0) != 0) return false;
        *retcode = size;
        return true;
    }
};

// The handler goes first because Int2fHandler uses mscdex without checking it. Does nothing when
// there is no table, so it can be called again.
void MSCDEX_Teardown(Section*) {
    if (!mscdex) return;
    DOS_RemoveInt2fHandler(Int2fHandler);
    device_MSCDEX probe;
    DOS_UnregisterDevice(&probe);
    if (mscdex->strategy_cb) CALLBACK_FreeSlot(mscdex->strategy_cb);
    if (mscdex->interrupt_cb) CALLBACK_FreeSlot(mscdex->interrupt_cb);
    delete mscdex;
    mscdex = nullptr;
}

}  // namespace

// Tears down an earlier instance first, so a second call starts with an empty table.
void MSCDEX_Create(Section* sec) {
    MSCDEX_Teardown(nullptr);
    sec->AddDestroyFunction(MSCDEX_Teardown, false);
    DOS_RegisterDevice(new device_MSCDEX);
    DOS_AddInt2fHandler(Int2fHandler);
    mscdex = new Mscdex;
}

void CDIMAGE_Create(Section*) {}

void MSCDEX_SelectInterface(int forced_cd) {
    if (mscdex) mscdex->forced_cd = forced_cd;
}

int MSCDEX_AttachDrive(char letter, const char* path) {
    if (!mscdex) return 6;
    // A host CD number chosen for one attach never makes a later image mount a host drive.
    const int forced = mscdex->forced_cd;
    mscdex->forced_cd = -1;
    if (letter < 'A' || letter > 'Z') return 6;
    if (mscdex->count >= MSCDEX_MAX_DRIVES) return 4;
    const unsigned l = static_cast<unsigned>(letter - 'A');
    // Letters must stay consecutive: with D and E attached only C or F is accepted, while an empty
    // table takes any letter.
    const bool below = mscdex->count && l + 1 == mscdex->records[0].letter;
    if (mscdex->count && !below && l != mscdex->records[mscdex->count - 1].letter + 1u) return 1;
    std::unique_ptr<CDROM_Interface> cd;
    int result = 0;
    switch (CDROM_ClassifyPath(path, forced)) {
    case 0: cd = std::make_unique<CDROM_Interface_Ioctl>(); break;
    case 1: cd = std::make_unique<CDROM_Interface_Image>(); break;
    case 2: cd = std::make_unique<CDROM_Interface_Fake>(); result = 5; break;
    default: return 6;
    }
    // Everything that can fail comes before the table is touched, so a refused attach leaves the
    // drives as they were.
    if (!cd->AttachDevice(path, forced)) return 3;
    if (!mscdex->header_seg) BuildHeader();
    unsigned at = mscdex->count;
    if (below) {
        // Moves from the top down so that no entry is overwritten before it has been copied. The
        // new lowest letter becomes subunit 0, and a full table was refused above, so index count
        // is still inside the arrays.
        for (unsigned i = mscdex->count; i > 0; --i) {
            mscdex->records[i] = mscdex->records[i - 1];
            mscdex->interfaces[i] = std::move(mscdex->interfaces[i - 1]);
            mscdex->lead_outs[i] = mscdex->lead_outs[i - 1];
        }
        at = 0;
    }
    mscdex->records[at] = DriveRecord{};
    mscdex->records[at].letter = static_cast<uint8_t>(l);
    mscdex->records[at].physical = static_cast<uint8_t>(toupper(static_cast<unsigned char>(path[0])));
    mscdex->interfaces[at] = std::move(cd);
    mscdex->lead_outs[at] = {};
    ++mscdex->count;
    SetHeaderDrives();
    // Runs after count was raised, because Iface refuses subunits that are not counted yet.
    StopAudio(at);
    return result;
}

bool MSCDEX_DetachDrive(char letter) {
    const int s = SubunitOfLetter(letter);
    if (s < 0) return false;
    const unsigned u = static_cast<unsigned>(s);
    // Only the first or the last drive may go; removing one from the middle would leave a gap in
    // the letters.
    if (u != 0 && u + 1 != mscdex->count) return false;
    mscdex->interfaces[u].reset();
    for (unsigned i = u; i + 1 < mscdex->count; ++i) {
        mscdex->records[i] = mscdex->records[i + 1];
        mscdex->interfaces[i] = std::move(mscdex->interfaces[i + 1]);
        mscdex->lead_outs[i] = mscdex->lead_outs[i + 1];
    }
    --mscdex->count;
    mscdex->records[mscdex->count] = DriveRecord{};
    mscdex->interfaces[mscdex->count].reset();
    SetHeaderDrives();
    return true;
}

bool MSCDEX_IsCdDrive(char letter) { return SubunitOfLetter(letter) >= 0; }

CDROM_Interface* MSCDEX_InterfaceOf(char letter) {
    const int s = SubunitOfLetter(letter);
    return s < 0 ? nullptr : Iface(static_cast<unsigned>(s));
}

CDROM_Interface_Image* MSCDEX_ImageOf(char letter) {
    return dynamic_cast<CDROM_Interface_Image*>(MSCDEX_InterfaceOf(letter));
}

CDROM_Interface_Image* CdImageSubunits(uint8_t subunit) { return dynamic_cast<CDROM_Interface_Image*>(Iface(subunit)); }

// The old interface is destroyed by the assignment, so StopAudio already acts on the new one. The
// stored lead-out is kept, which lets the next media check notice the new disc.
bool MSCDEX_ReplaceImage(char letter, std::unique_ptr<CDROM_Interface> image) {
    const int s = SubunitOfLetter(letter);
    if (s < 0) return false;
    mscdex->interfaces[s] = std::move(image);
    StopAudio(static_cast<unsigned>(s));
    return true;
}

bool MSCDEX_LabelOf(char letter, std::string& label) {
    const int s = SubunitOfLetter(letter);
    if (s < 0) return false;
    const uint32_t scratch = Scratch();
    // A failed or non-ISO read gives no label, never what the buffer held before.
    MEMORY_CopyFromHost(scratch, std::string(CD_COOKED_SECTOR, '\0').data(), CD_COOKED_SECTOR);
    if (!ReadSectors(static_cast<unsigned>(s), false, 16, 1, scratch)) return false;
    // 72 bytes reach to the end of the 32-byte volume identifier at offset 40.
    char pvd[72];
    MEMORY_CopyToHost(scratch, pvd, sizeof(pvd));
    if (memcmp(pvd + 1, "CD001", 5) != 0) return false;
    label.assign(pvd + 40, 31);
    label.erase(std::find(label.begin(), label.end(), '\0'), label.end());
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return true;
}

bool MSCDEX_MediaSwapped(char letter) {
    const int s = SubunitOfLetter(letter);
    return s >= 0 && MediaSwappedAt(static_cast<unsigned>(s));
}
