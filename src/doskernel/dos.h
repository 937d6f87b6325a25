// The DOS kernel: the module of section "dos", its state, the INT 21h dispatcher and the small
// DOS interrupts. Services answer in the guest registers; a failure stores a DOS error code and
// returns it in AX with the carry set. The current PSP, DTA and drive live in the swappable data
// area in guest memory; every read and write goes there. Emulation thread only.
#pragma once
#include <cstdint>
#include <ctime>

class Section;

struct DosState {
    uint16_t year = 1980;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t version_major = 5;
    uint8_t version_minor = 0;
    uint8_t version_revision = 0;
    uint16_t first_mcb = 0x16f;
    uint16_t error_code = 0;
    uint8_t return_code = 0;
    uint8_t return_type = 0;    // 0 normal end, 3 ended resident
    uint8_t current_drive = 0;  // mirrored in the swappable data area
    bool verify = false;
    bool break_check = false;
    bool echo = false;          // console reads echo what they read
    struct {
        uint32_t media_id, temp_dta, temp_dta_fcb_delete, dbcs, filename_chars, collating, upcase;
    } tables = {};              // real-mode far pointers
    uint8_t* country = nullptr; // 34 bytes
    uint16_t dpb_segment = 0;
    uint16_t loaded_codepage = 437;
};
extern DosState dos;

// Init function of section "dos"; the destroy function it registers deletes the module.
void DOS_Create(Section* sec);
void DOS_KernelShutdown(Section* sec);
uintptr_t DOS_Int21Dispatch();
// The date and the BIOS tick count from the host's local time (at start).
void DOS_SetClockFromHost(const std::tm& local);

void DOS_SetErrorCode(uint16_t code);
uint16_t DOS_ErrorCode();
uint16_t DOS_CurrentPsp();
void DOS_SetCurrentPsp(uint16_t segment);
uint32_t DOS_CurrentDta();                  // real-mode far pointer
void DOS_SetCurrentDta(uint32_t far_pointer);
uint8_t DOS_KernelCurrentDrive();           // the drive byte of the kernel state
void DOS_KernelSetCurrentDrive(uint8_t drive);
uint32_t DOS_MediaIdTable();                // real-mode far pointer of the 26 media-id words

// Kernel structures in guest memory (dos_tables.cpp).
inline constexpr uint16_t DOS_LOL_SEG = 0x80;         // list of lists; INT 21h 52h gives 0080:0026
inline constexpr uint16_t DOS_LOL_OFS = 0x26;
inline constexpr uint16_t DOS_SFT_SEG = 0x80, DOS_SFT_OFS = 0xcc;   // first file table block
inline constexpr uint16_t DOS_SFT2_SEG = 0xa6;                      // the second block's header
inline constexpr uint16_t DOS_CONHDR_SEG = 0xa0;
inline constexpr uint16_t DOS_SDA_SEG = 0xb2;
inline constexpr uint16_t DOS_CDS_SEG = 0x108;
inline constexpr uint16_t DOS_PRIVATE_SEG = 0xc800, DOS_PRIVATE_END = 0xd000;
inline constexpr unsigned DOS_SFT_ENTRY_SIZE = 59;
// The first block holds as many entries as fit in front of the CON header; the second block,
// in the private area, holds the rest of the 16 that INT 2Fh 1216h reports.
inline constexpr unsigned DOS_SFT_FIRST_COUNT = 5;
inline constexpr unsigned DOS_SFT_SECOND_COUNT = 11;

// Paragraphs of the private area (C800h-CFFFh), handed out upward and never given back; fatal
// when the area is exhausted.
uint16_t DOS_AllocPrivate(uint16_t paragraphs);
// The private area's counter back to C800h, as in a fresh process; only the machine builder calls this.
void DOS_ResetPrivateArea();
void DOS_TablesInit();
// Real-mode far pointer of system file table entry n (0-15) in its block, or 0 when there is none.
uint32_t DOS_SftEntryPointer(unsigned n);
// Real-mode far pointer of the character device header of that name in the device chain, or 0.
uint32_t DOS_DeviceHeader(const char* name);
void DOS_TablesShutdown();

// INT 2Fh chain and the small interrupts (dos_multiplex.cpp).
using MultiplexHandler = bool (*)();
void DOS_MiscInit();
void DOS_MiscShutdown();
void DOS_AddInt2fHandler(MultiplexHandler handler);
void DOS_RemoveInt2fHandler(MultiplexHandler handler);
uintptr_t DOS_Int2fDispatch();
bool DOS_Int2fDefault();
uintptr_t DOS_Int20Handler();
uintptr_t DOS_Int25Handler();
uintptr_t DOS_Int26Handler();
uintptr_t DOS_Int27Handler();

// IOCTL (dos_ioctl.cpp): INT 21h 44h over the guest registers; false after storing an error.
bool DOS_Ioctl();
// Standard input of the current program has a character waiting.
bool DOS_StdinReady();

// Back to the state of a fresh process; only the machine builder calls it.
void DOS_KernelResetProcessState();
