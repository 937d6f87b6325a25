// BOOT: leaves the built-in DOS for the boot sector of a floppy or hard-disk image in the BIOS
// slots, with the floppy images of the command line as the swap list; on the PCjr it also runs
// cartridge images, whose data is only ever copied into the cartridge windows D0000h-EFFFFh
// inside guest RAM.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bios/diskimage.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/drive_local.h"
#include "doskernel/programs_init.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/programs.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/recompiler/dynrec.h"

namespace {

// Collects the images and options of the command line, loads the images into the swap list and
// then starts whatever the chosen drive holds. Run reads the first sector of that drive and
// decides by its signature: a PCjr cartridge goes to RunCartridge, anything else is copied to
// 7C00h and jumped to as a boot sector. Both ways restart the DOS section without its memory
// managers before they write into the guest. Errors found earlier return to the prompt with a
// message.
constexpr uint32_t CART_HEADER = 512;
constexpr uint32_t CART_LOAD_SEGMENT_AT = 0x1CE;
constexpr uint32_t CART_TABLE_START = 6, CART_TABLE_END = 1024;
constexpr uint32_t CART_WINDOW_START = 0xD0000, CART_WINDOW_END = 0xF0000;
constexpr uint32_t SYSTEM_ROM_OFFSET = 0x3000, SYSTEM_ROM_BYTES = 0xB000, SYSTEM_ROM_AT = 0xF3000;
constexpr uint16_t PLAIN_IRET_SEGMENT = 0xF000, PLAIN_IRET_OFFSET = 0xFF53;
constexpr uint32_t BOOT_AT = 0x7C00;

// data excludes the header and is copied to segment * 16, a range that ReadCartridge has checked
// against the windows and the size of guest RAM.
struct Cartridge {
    uint16_t segment = 0;
    std::vector<uint8_t> data;
};

class BOOT final : public Program {
public:
    void Execute() override {
        UseLongCommandLine();
        Run();
    }

private:
    void Run();
    std::shared_ptr<DiskImage> OpenImage(const std::string& name, bool quiet);
    bool ReadCartridge(DiskImage& image, Cartridge& out);
    void RunCartridge(const std::string& command);
    void DisableMemoryManagers();

    // In the order of the command line; the first image supplies the entry point when cartridges
    // are run.
    std::vector<std::shared_ptr<DiskImage>> images_;
};

// A name is first tried as a path on a mounted local drive and, if that doesn't open, as a host
// path. quiet suppresses the messages for a file that is optional. Returns null when neither
// opens.
std::shared_ptr<DiskImage> BOOT::OpenImage(const std::string& name, bool quiet) {
    std::string host;
    bool on_local_drive = LOCALDRIVE_HostPathOfName(name.c_str(), host);
    if (!on_local_drive) {
        host = name;
        HOST_ExpandHome(host);
    }
    std::shared_ptr<DiskImage> image = DiskImage::Attach(host, false, true);
    if (!image && on_local_drive) {
        host = name;
        HOST_ExpandHome(host);
        image = DiskImage::Attach(host, false, true);
        if (!image && !quiet) Print(MSG_Lookup("PROGRAM_BOOT_NOT_EXIST"));
    }
    if (image && image->ReadOnly() && !quiet) Print(MSG_Lookup("PROGRAM_BOOT_WRITE_PROTECTED"));
    return image;
}

void BOOT::DisableMemoryManagers() {
    if (the_config) {
        if (Section* dos_section = the_config->FindSection("dos")) {
            // The section is shut down before its settings change and started again afterwards, so
            // that the restart sees all three managers switched off.
            dos_section->RunDestroyFunctions(false);
            dos_section->ParseLine("umb=false");
            dos_section->ParseLine("xms=false");
            dos_section->ParseLine("ems=false");
            dos_section->RunInitFunctions(false);
        }
    }
}

// The header and the data of a cartridge image, when the data fits the cartridge windows.
bool BOOT::ReadCartridge(DiskImage& image, Cartridge& out) {
    uint8_t header[CART_HEADER];
    if (image.ReadLba(0, header) != DISK_OK) return false;
    out.segment = static_cast<uint16_t>(header[CART_LOAD_SEGMENT_AT] | header[CART_LOAD_SEGMENT_AT + 1] << 8);
    // An image no longer than its header counts as having no data, where a plain subtraction would
    // wrap around to a huge size.
    const uint64_t bytes = image.SizeBytes() > CART_HEADER ? image.SizeBytes() - CART_HEADER : 0;
    const uint64_t start = uint64_t{out.segment} << 4;
    const uint64_t ram = uint64_t{MEMORY_PageCount()} * 4096;
    // Sums are in 64 bits, so a large image can't wrap past the check. Segment E000h starts at
    // E0000h and leaves room for 65536 bytes before the end of the window.
    if (start < CART_WINDOW_START || start + bytes > CART_WINDOW_END || start + bytes > ram) return false;
    out.data.assign(static_cast<size_t>(bytes), 0);
    uint8_t sector[DISK_SECTOR_SIZE];
    for (uint64_t done = 0; done < bytes; done += DISK_SECTOR_SIZE) {
        const uint8_t status = image.ReadLba(1 + done / DISK_SECTOR_SIZE, sector);
        // An unreadable data sector becomes zeros and loading goes on; only an unreadable header
        // fails the cartridge.
        if (status != DISK_OK) std::memset(sector, 0, sizeof sector);
        // Sector 0 was the header, so data starts at sector 1. The last copy is shortened when the
        // data doesn't end on a sector boundary.
        std::memcpy(out.data.data() + done, sector, std::min<uint64_t>(DISK_SECTOR_SIZE, bytes - done));
    }
    return true;
}

void BOOT::RunCartridge(const std::string& command) {
    if (machine_kind != MK_PCJR) {
        Print(MSG_Lookup("PROGRAM_BOOT_CART_WO_PCJR"));
        return;
    }
    std::vector<Cartridge> carts(images_.size());
    // At most two cartridges are loaded; further images keep empty entries in carts.
    for (size_t i = 0; i < images_.size() && i < 2; ++i) {
        if (!ReadCartridge(*images_[i], carts[i])) {
            Print(MSG_Lookup("PROGRAM_BOOT_IMAGE_NOT_OPEN"), images_[i]->Name());
            return;
        }
    }
    auto empty_list = [] {
        for (auto& e : DiskSwapList.entries) e.reset();
    };
    uint32_t entry = 0;
    if (!command.empty()) {
        // The command table, walked only within the data read.
        const std::vector<uint8_t>& d = carts[0].data;
        std::string list;
        const size_t end = std::min<size_t>(CART_TABLE_END, d.size());
        // An entry is a length byte, the name and 3 more bytes; a zero length ends the table. A
        // 5-letter name at offset 6 puts the entry point at 6 + 5 + 1 = 12 and the next entry at
        // 15.
        for (size_t at = CART_TABLE_START; at < end && d[at];) {
            const size_t n = d[at];
            if (at + 1 + n > end) break;
            std::string name(reinterpret_cast<const char*>(&d[at + 1]), n);
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            list += " " + name;
            if (command != "?" && name == command) entry = static_cast<uint32_t>(at + n + 1);
            at += 1 + n + 3;
        }
        // A question mark or an unknown name prints the names found and returns before guest
        // memory is changed, though the swap list is emptied.
        if (command == "?" || !entry) {
            if (list.empty()) Print(MSG_Lookup("PROGRAM_BOOT_CART_NO_CMDS"));
            else Print(MSG_Lookup("PROGRAM_BOOT_CART_LIST_CMDS"), list.c_str());
            empty_list();
            return;
        }
    }
    DisableMemoryManagers();
    MEMORY_MarkROM_D000();
    if (auto rom = OpenImage("system.rom", true)) {
        std::vector<uint8_t> bytes(SYSTEM_ROM_BYTES);
        uint8_t sector[DISK_SECTOR_SIZE];
        // The ROM file is optional and used only as a whole: if it is too short or a sector fails,
        // guest memory keeps what it had.
        bool whole = rom->SizeBytes() >= SYSTEM_ROM_OFFSET + SYSTEM_ROM_BYTES;
        for (uint32_t done = 0; whole && done < SYSTEM_ROM_BYTES; done += DISK_SECTOR_SIZE) {
            whole = rom->ReadLba((SYSTEM_ROM_OFFSET + done) / DISK_SECTOR_SIZE, sector) == DISK_OK;
            std::memcpy(bytes.data() + done, sector, DISK_SECTOR_SIZE);
        }
        if (whole && SYSTEM_ROM_AT + SYSTEM_ROM_BYTES <= MEMORY_PageCount() * 4096u) {
            std::memcpy(GuestMemoryBase + SYSTEM_ROM_AT, bytes.data(), bytes.size());
            // The copy writes guest memory directly, so code already translated from this range
            // has to be dropped by hand.
            DYNREC_InvalidatePhysical(SYSTEM_ROM_AT, SYSTEM_ROM_BYTES);
        }
    }
    // Copies the second cartridge before the first, so that where the two overlap the first one
    // wins.
    for (size_t i = std::min<size_t>(carts.size(), 2); i-- > 0;) {
        std::memcpy(GuestMemoryBase + (uint32_t{carts[i].segment} << 4), carts[i].data.data(), carts[i].data.size());
        DYNREC_InvalidatePhysical(uint32_t{carts[i].segment} << 4, static_cast<uint32_t>(carts[i].data.size()));
    }
    empty_list();
    const uint16_t segment = carts[0].segment;
    if (command.empty()) {
        // Offset 3 is the cartridge's start-up code. If it installed its own INT 18h handler,
        // control moves there for good; if the vector is unchanged, BOOT simply returns.
        const uint32_t int18 = MEMORY_ReadDword(0x18 * 4);
        CPU_SetSegGeneral(SEG_DS, segment);
        CPU_SetSegGeneral(SEG_ES, segment);
        CPU_SetSegGeneral(SEG_SS, 0x8000);
        guest_regs.esp = 0xFFFE;
        CALLBACK_RunRealFarCall(segment, 3);
        const uint32_t now = MEMORY_ReadDword(0x18 * 4);
        if (now != int18) CPU_FarJump(false, now >> 16, now & 0xFFFF, guest_regs.eip);
        return;
    }
    // A cartridge command runs like a DOS program, with DS and ES pointing to the PSP.
    CPU_SetSegGeneral(SEG_DS, DOS_CurrentPsp());
    CPU_SetSegGeneral(SEG_ES, DOS_CurrentPsp());
    CALLBACK_RunRealFarCall(segment, static_cast<uint16_t>(entry));
}

void BOOT::Run() {
    if (the_config && the_config->secure_mode) {
        Print(MSG_Lookup("PROGRAM_CONFIG_SECURE_DISALLOW"));
        return;
    }
    if (cmd->Count() == 0) {
        Print(MSG_Lookup("PROGRAM_BOOT_PRINT_ERROR"));
        return;
    }
    char drive = 'A';
    std::string command;
    // Arguments count from 1. The two options consume the argument behind them, in upper case;
    // everything else is opened as an image.
    for (unsigned i = 1; i <= cmd->Count(); ++i) {
        std::string arg;
        cmd->ArgAt(i, arg);
        if (arg == "-l" || arg == "-L" || arg == "-e" || arg == "-E") {
            std::string value;
            if (i == cmd->Count() || !cmd->ArgAt(++i, value) || value.empty()) {
                Print(MSG_Lookup("PROGRAM_BOOT_PRINT_ERROR"));
                return;
            }
            for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (arg == "-e" || arg == "-E") {
                command = value;
                continue;
            }
            // Only the first letter is looked at, so c: works as well as C.
            if (value[0] != 'A' && value[0] != 'C' && value[0] != 'D') {
                Print(MSG_Lookup("PROGRAM_BOOT_PRINT_ERROR"));
                return;
            }
            drive = value[0];
            continue;
        }
        Print(MSG_Lookup("PROGRAM_BOOT_IMAGE_OPEN"), arg.c_str());
        std::shared_ptr<DiskImage> image = OpenImage(arg, false);
        if (!image) {
            // Stopped before anything changed: slots and swap list stay as they were.
            Print(MSG_Lookup("PROGRAM_BOOT_IMAGE_NOT_OPEN"), arg.c_str());
            return;
        }
        images_.push_back(image);
    }
    if (!images_.empty()) {
        // Entries past the given images are cleared so that no disk of an earlier list can be
        // swapped in. Without images on the command line this is skipped and the slots are used as
        // mounted.
        for (size_t i = 0; i < DISK_SWAP_ENTRIES; ++i)
            DiskSwapList.entries[i] = i < images_.size() ? images_[i] : nullptr;
        DiskSwapList.position = 0;
        BIOS_LoadSwapPair();
    }
    // A is slot 0, C is slot 2 and D is slot 3.
    const unsigned slot = drive == 'A' ? 0 : drive == 'C' ? 2 : 3;
    const std::shared_ptr<DiskImage> boot = DiskImageSlots[slot];
    uint8_t sector[DISK_SECTOR_SIZE] = {};
    if (!boot || boot->ReadLba(0, sector) != DISK_OK) {
        Print(MSG_Lookup("PROGRAM_BOOT_UNABLE"), drive);
        return;
    }
    if (std::memcmp(sector, "PCjr", 4) == 0) {
        // With no image named, the one already in the slot serves as the cartridge.
        if (images_.empty()) images_.push_back(boot);
        RunCartridge(command);
        return;
    }
    DisableMemoryManagers();
    MEMORY_MarkROM_E000();
    Print(MSG_Lookup("PROGRAM_BOOT_BOOT"), drive);
    MEMORY_CopyFromHost(BOOT_AT, sector, sizeof sector);
    // Single-step and breakpoint, vectors 1 and 3 at addresses 4 and 12, get a plain return at
    // F000:FF53 in place of whatever DOS had set.
    for (const uint32_t v : {1u, 3u}) MEMORY_WriteDword(4 * v, uint32_t{PLAIN_IRET_SEGMENT} << 16 | PLAIN_IRET_OFFSET);
    // The data segments are zero to match the jump to 0000:7C00, and the stack lies at 7000:0100,
    // far above the loaded sector.
    CPU_SetSegGeneral(SEG_DS, 0);
    CPU_SetSegGeneral(SEG_ES, 0);
    CPU_SetSegGeneral(SEG_SS, 0x7000);
    guest_regs.esp = 0x0100;
    guest_regs.eax = 0;
    guest_regs.ebx = BOOT_AT;
    guest_regs.ecx = 1;
    guest_regs.edx = 0;
    guest_regs.esi = 0;
    guest_regs.ebp = 0;
    CPU_FarJump(false, 0, BOOT_AT, guest_regs.eip);
}

}  // namespace

void BOOT_Make(Program** out) { *out = new BOOT; }
