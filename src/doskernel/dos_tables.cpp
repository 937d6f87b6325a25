// The kernel's structures in guest memory: the list of lists, the file table blocks, the device
// chain from NUL through CON to the serial and printer ports, the swappable data area, the current-directory structure and the character tables
// in the private area. Programs read them; the kernel reads back only the swappable data
// area's DTA, PSP and drive and the list of lists' memory fields.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "doskernel/dos.h"
#include "doskernel/dos_regs.h"
#include "machine/callback.h"
#include "machine/host.h"

using namespace dosk;

namespace {

uint16_t next_private = DOS_PRIVATE_SEG;
uint16_t sft_second_seg = 0;    // the second file table block, in the private area
uint8_t country_table[34];
uint32_t casemap_number = 0;    // callback of the case-map routine (0: none)

uintptr_t DOS_CaseMapHandler() { return 0; }

// The character devices every DOS links behind CON, in DOS's order. A program that calls their
// driver itself (a print spooler) finds every request done, all output taken and nothing to
// read, as the kernel's own NUL-like LPT1 answers.
struct ChainDevice {
    const char* name;
    uint16_t attributes;
};
constexpr uint16_t ATTR_CHAR = 0x8000, ATTR_OUTPUT_UNTIL_BUSY = 0x2000, ATTR_IOCTL_QUERY = 0x0080,
                   ATTR_GENERIC_IOCTL = 0x0040, ATTR_CLOCK = 0x0008;
constexpr uint16_t ATTR_PRINTER = ATTR_CHAR | ATTR_OUTPUT_UNTIL_BUSY | ATTR_IOCTL_QUERY | ATTR_GENERIC_IOCTL;
constexpr ChainDevice CHAIN_DEVICES[] = {
    {"AUX", ATTR_CHAR},     {"PRN", ATTR_PRINTER},  {"CLOCK$", ATTR_CHAR | ATTR_CLOCK},
    {"COM1", ATTR_CHAR},    {"LPT1", ATTR_PRINTER}, {"LPT2", ATTR_PRINTER},
    {"LPT3", ATTR_PRINTER}, {"COM2", ATTR_CHAR},    {"COM3", ATTR_CHAR},
    {"COM4", ATTR_CHAR},
};
constexpr uint16_t HEADER_BYTES = 18;
constexpr unsigned CHAIN_LIMIT = 64;   // a guest may relink the chain into a loop
constexpr uint32_t CHAIN_END = 0xffffffff;

void Fill(uint32_t phys, uint8_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) MEMORY_WriteByte(phys + static_cast<uint32_t>(i), value);
}

void WriteText(uint32_t phys, const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) MEMORY_WriteByte(phys + static_cast<uint32_t>(i), static_cast<uint8_t>(text[i]));
}

void BuildListOfLists() {
    const uint32_t lol = Phys(DOS_LOL_SEG, 0);
    Fill(lol, 0xff, 144);
    Fill(lol, 0, 0x0e);
    MEMORY_WriteWord(lol + 0x04, 1);
    for (uint32_t o : {0x0eu, 0x10u, 0x12u, 0x1au, 0x1cu, 0x22u}) MEMORY_WriteWord(lol + o, 0);
    MEMORY_WriteWord(lol + 0x24, 0x16f);
    MEMORY_WriteDword(lol + 0x2a, RealPtr(DOS_SFT_SEG, DOS_SFT_OFS));
    MEMORY_WriteWord(lol + 0x36, 0x200);
    MEMORY_WriteDword(lol + 0x38, RealPtr(DOS_LOL_SEG, 0x6d));
    MEMORY_WriteWord(lol + 0x44, 0);
    MEMORY_WriteByte(lol + 0x46, 0);
    MEMORY_WriteByte(lol + 0x47, 1);
    MEMORY_WriteDword(lol + 0x48, 0xffffffff);   // NUL header: linked to CON below
    MEMORY_WriteWord(lol + 0x4c, 0x8004);
    MEMORY_WriteDword(lol + 0x4e, 0);
    WriteText(lol + 0x52, "NUL     ", 8);
    MEMORY_WriteByte(lol + 0x5a, 0);
    MEMORY_WriteWord(lol + 0x5b, 0);
    MEMORY_WriteDword(lol + 0x5d, 0);
    MEMORY_WriteWord(lol + 0x61, 0);
    MEMORY_WriteWord(lol + 0x63, 0);
    MEMORY_WriteByte(lol + 0x69, 0);
    MEMORY_WriteByte(lol + 0x6a, 1);
    MEMORY_WriteWord(lol + 0x6b, MEMORY_PageCount() * 4 - 1024);
    MEMORY_WriteWord(lol + 0x71, 0);
    MEMORY_WriteDword(lol + 0x73, 0);
    MEMORY_WriteWord(lol + 0x77, 0);
    MEMORY_WriteByte(lol + 0x79, 0);
    MEMORY_WriteDword(lol + 0x7a, 0);
    MEMORY_WriteByte(lol + 0x89, 0);
    MEMORY_WriteWord(lol + 0x8a, 0);
    MEMORY_WriteWord(lol + 0x8c, 0xffff);
    MEMORY_WriteWord(lol + 0x8e, 0x16f);
}

// Three blocks: five entries at the fixed place in front of the CON header, eleven in the
// private area, and the empty end block at the fixed second place.
void BuildFileTables() {
    sft_second_seg = DOS_AllocPrivate((6 + DOS_SFT_SECOND_COUNT * DOS_SFT_ENTRY_SIZE + 15) / 16);
    const uint32_t first = Phys(DOS_SFT_SEG, DOS_SFT_OFS);
    MEMORY_WriteDword(first, RealPtr(sft_second_seg, 0));
    MEMORY_WriteWord(first + 4, DOS_SFT_FIRST_COUNT);
    Fill(first + 6, 0, DOS_SFT_FIRST_COUNT * DOS_SFT_ENTRY_SIZE);
    const uint32_t second = Phys(sft_second_seg, 0);
    MEMORY_WriteDword(second, RealPtr(DOS_SFT2_SEG, 0));
    MEMORY_WriteWord(second + 4, DOS_SFT_SECOND_COUNT);
    Fill(second + 6, 0, DOS_SFT_SECOND_COUNT * DOS_SFT_ENTRY_SIZE);
    MEMORY_WriteDword(Phys(DOS_SFT2_SEG, 0), 0xffffffff);
    MEMORY_WriteWord(Phys(DOS_SFT2_SEG, 4), 0);
}

void PadName(const char* name, char out[8]) {
    std::memset(out, ' ', 8);
    std::memcpy(out, name, std::min<size_t>(std::strlen(name), 8));
}

// The drivers' code, behind the headers in their segment, with the request pointer after it:
//   strategy:  mov [cs:R], bx / mov [cs:R+2], es / retf
//   interrupt: push ds / push bx / lds bx, [cs:R] / mov word [bx+3], 0100h (done)
//              cmp byte [bx+2], 4 / jne +5 / mov word [bx+12h], 0 (input: nothing read)
//              cmp byte [bx+2], 5 / jne +4 / mov byte [bx+4], 3 (peek: busy, nothing waits)
//              pop bx / pop ds / retf
constexpr uint8_t DRIVER_CODE[] = {
    0x2e, 0x89, 0x1e, 0, 0, 0x2e, 0x8c, 0x06, 0, 0, 0xcb,
    0x1e, 0x53, 0x2e, 0xc5, 0x1e, 0, 0, 0xc7, 0x47, 0x03, 0x00, 0x01,
    0x80, 0x7f, 0x02, 0x04, 0x75, 0x05, 0xc7, 0x47, 0x12, 0x00, 0x00,
    0x80, 0x7f, 0x02, 0x05, 0x75, 0x04, 0xc6, 0x47, 0x04, 0x03,
    0x5b, 0x1f, 0xcb,
};
constexpr uint16_t DRIVER_INTERRUPT = 11;
constexpr uint16_t DRIVER_REQUEST_AT[] = {3, 8, 16};   // the code's references to R, R+2 and R

// Behind the CON header, in a block of the private area.
void BuildDeviceChain() {
    constexpr unsigned count = sizeof(CHAIN_DEVICES) / sizeof(CHAIN_DEVICES[0]);
    constexpr uint16_t code = count * HEADER_BYTES, request = code + sizeof(DRIVER_CODE);
    const uint16_t seg = DOS_AllocPrivate((request + 4 + 15) / 16);
    const uint32_t block = Phys(seg, 0);
    for (uint16_t i = 0; i < sizeof(DRIVER_CODE); ++i) MEMORY_WriteByte(block + code + i, DRIVER_CODE[i]);
    MEMORY_WriteWord(block + code + DRIVER_REQUEST_AT[0], request);
    MEMORY_WriteWord(block + code + DRIVER_REQUEST_AT[1], request + 2);
    MEMORY_WriteWord(block + code + DRIVER_REQUEST_AT[2], request);
    MEMORY_WriteDword(block + request, 0);
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t header = block + i * HEADER_BYTES;
        const bool last = i + 1 == count;
        MEMORY_WriteDword(header, last ? CHAIN_END : RealPtr(seg, static_cast<uint16_t>((i + 1) * HEADER_BYTES)));
        MEMORY_WriteWord(header + 4, CHAIN_DEVICES[i].attributes);
        MEMORY_WriteWord(header + 6, code);
        MEMORY_WriteWord(header + 8, code + DRIVER_INTERRUPT);
        char name[8];
        PadName(CHAIN_DEVICES[i].name, name);
        WriteText(header + 10, name, 8);
    }
    MEMORY_WriteDword(Phys(DOS_CONHDR_SEG, 0), RealPtr(seg, 0));
}

}  // namespace

uint32_t DOS_DeviceHeader(const char* name) {
    char want[8];
    PadName(name, want);
    uint32_t header = RealPtr(DOS_LOL_SEG, 0x48);
    for (unsigned i = 0; i < CHAIN_LIMIT && (header & 0xffff) != 0xffff; ++i) {
        char have[8];
        MEMORY_CopyToHost(RealToPhys(header) + 10, have, 8);
        if (strncasecmp(have, want, 8) == 0) return header;
        header = MEMORY_ReadDword(RealToPhys(header));
    }
    return 0;
}

uint16_t DOS_AllocPrivate(uint16_t paragraphs) {
    if (static_cast<uint32_t>(next_private) + paragraphs >= DOS_PRIVATE_END)
        FatalExit("DOS:Not enough memory for internal tables");
    const uint16_t seg = next_private;
    next_private = static_cast<uint16_t>(next_private + paragraphs);
    return seg;
}

void DOS_ResetPrivateArea() { next_private = DOS_PRIVATE_SEG; }

uint32_t DOS_SftEntryPointer(unsigned n) {
    if (n < DOS_SFT_FIRST_COUNT) return RealPtr(DOS_SFT_SEG, static_cast<uint16_t>(DOS_SFT_OFS + 6 + DOS_SFT_ENTRY_SIZE * n));
    n -= DOS_SFT_FIRST_COUNT;
    if (n < DOS_SFT_SECOND_COUNT && sft_second_seg) return RealPtr(sft_second_seg, static_cast<uint16_t>(6 + DOS_SFT_ENTRY_SIZE * n));
    return 0;
}

uint32_t DOS_MediaIdTable() { return dos.tables.media_id; }

void DOS_TablesInit() {
    const uint16_t media = DOS_AllocPrivate(4);
    dos.tables.media_id = RealPtr(media, 0);
    dos.tables.temp_dta = RealPtr(DOS_AllocPrivate(4), 0);
    dos.tables.temp_dta_fcb_delete = RealPtr(DOS_AllocPrivate(4), 0);
    Fill(Phys(media, 0), 0, 26 * 2);

    BuildListOfLists();

    const uint32_t sda = Phys(DOS_SDA_SEG, 0);
    Fill(sda, 0, 26);
    MEMORY_WriteByte(sda + 2, 0xff);

    for (uint16_t o : {0x0a, 0x1a, 0x2a}) WriteText(Phys(0xa8, o), "CON ", 4);

    const uint32_t con = Phys(DOS_CONHDR_SEG, 0);
    MEMORY_WriteDword(con, 0xffffffff);
    MEMORY_WriteWord(con + 4, 0x8013);
    MEMORY_WriteDword(con + 6, 0xffffffff);
    WriteText(con + 10, "CON     ", 8);
    MEMORY_WriteDword(Phys(DOS_LOL_SEG, 0x48), RealPtr(DOS_CONHDR_SEG, 0));

    WriteText(Phys(DOS_CDS_SEG, 0), "C:\\", 4);
    MEMORY_WriteDword(Phys(DOS_LOL_SEG, 0x3c), RealPtr(DOS_CDS_SEG, 0));

    const uint16_t dbcs = DOS_AllocPrivate(12);
    dos.tables.dbcs = RealPtr(dbcs, 0);
    MEMORY_WriteDword(Phys(dbcs, 0), 0);

    const uint16_t fnc = DOS_AllocPrivate(2);
    dos.tables.filename_chars = RealPtr(fnc, 0);
    static const uint8_t fnc_bytes[] = {0x16, 0x00, 0x01, 0x00, 0xff, 0x00, 0x00, 0x20, 0x02, 0x0e,
                                        '.', '"', '/', '\\', '[', ']', ':', '|', '<', '>', '+', '=', ';', ','};
    for (size_t i = 0; i < sizeof(fnc_bytes); ++i) MEMORY_WriteByte(Phys(fnc, 0) + static_cast<uint32_t>(i), fnc_bytes[i]);

    const uint16_t coll = DOS_AllocPrivate(25);
    dos.tables.collating = RealPtr(coll, 0);
    MEMORY_WriteWord(Phys(coll, 0), 0x100);
    for (unsigned i = 0; i < 256; ++i) MEMORY_WriteByte(Phys(coll, 2) + i, i);
    dos.tables.upcase = RealPtr(coll, 258);
    MEMORY_WriteWord(Phys(coll, 258), 0x80);
    for (unsigned i = 0; i < 128; ++i) MEMORY_WriteByte(Phys(coll, 260) + i, 0x80 + i);

    const uint16_t fcb = DOS_AllocPrivate(4);
    MEMORY_WriteDword(Phys(fcb, 0), 0xffffffff);
    MEMORY_WriteWord(Phys(fcb, 4), 100);
    MEMORY_WriteDword(Phys(DOS_LOL_SEG, 0x40), RealPtr(fcb, 0));

    const uint16_t dpb = DOS_AllocPrivate(2);
    dos.dpb_segment = dpb;
    for (unsigned d = 0; d < 26; ++d) MEMORY_WriteByte(Phys(dpb, 0) + d, d);

    const uint16_t buf = DOS_AllocPrivate(6);
    Fill(Phys(buf, 0), 0, 32);
    MEMORY_WriteWord(Phys(buf, 0), 0xffff);
    MEMORY_WriteWord(Phys(buf, 2), 0xffff);
    MEMORY_WriteByte(Phys(buf, 4), 0xff);
    MEMORY_WriteByte(Phys(buf, 0x0a), 1);
    MEMORY_WriteDword(Phys(buf, 0x0d), 0xffffffff);
    MEMORY_WriteDword(Phys(DOS_LOL_SEG, 0x6d), RealPtr(buf, 0));
    MEMORY_WriteWord(Phys(DOS_LOL_SEG, 0x65), 50);
    MEMORY_WriteWord(Phys(DOS_LOL_SEG, 0x67), 50);

    BuildFileTables();
    BuildDeviceChain();

    std::memset(country_table, 0, sizeof(country_table));
    country_table[0x02] = '$';
    country_table[0x07] = ',';
    country_table[0x09] = '.';
    country_table[0x0b] = '-';
    country_table[0x0d] = ':';
    country_table[0x10] = 2;
    country_table[0x16] = ',';
    if (!casemap_number) {
        casemap_number = CALLBACK_AllocateSlot();
        CALLBACK_Install(casemap_number, &DOS_CaseMapHandler, STUB_FAR_RET, "DOS CaseMap");
    }
    const uint32_t casemap = RealPtr(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(casemap_number)));
    std::memcpy(country_table + 0x12, &casemap, 4);
    dos.country = country_table;
}

void DOS_TablesShutdown() {
    if (casemap_number) CALLBACK_FreeSlot(casemap_number);
    casemap_number = 0;
    sft_second_seg = 0;
}

// SDA fields the kernel keeps.
uint16_t DOS_CurrentPsp() { return MEMORY_ReadWord(Phys(DOS_SDA_SEG, 0x10)); }
void DOS_SetCurrentPsp(uint16_t segment) { MEMORY_WriteWord(Phys(DOS_SDA_SEG, 0x10), segment); }
uint32_t DOS_CurrentDta() { return MEMORY_ReadDword(Phys(DOS_SDA_SEG, 0x0c)); }
void DOS_SetCurrentDta(uint32_t far_pointer) { MEMORY_WriteDword(Phys(DOS_SDA_SEG, 0x0c), far_pointer); }
uint8_t DOS_KernelCurrentDrive() { return dos.current_drive; }
void DOS_KernelSetCurrentDrive(uint8_t drive) {
    dos.current_drive = drive;
    MEMORY_WriteByte(Phys(DOS_SDA_SEG, 0x16), drive);
}
