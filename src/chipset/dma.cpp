// 8237 DMA controllers. Transfers always count the address up; direction, transfer type and
// demand/block/cascade modes are not decoded, the command and request registers are ignored.
// Transfers copy straight between the device's buffer and guest RAM, bypassing page handlers and
// the card bridge, through the A20-aware low page map and a copy of the EMS frame's map.
#include "chipset/dma.h"

#include <cstring>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "machine/module.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec.h"

namespace {

constexpr uint32_t EMS_FRAME_FIRST_PAGE = 0xe0;
constexpr uint32_t EMS_FRAME_PAGES = 16;

// The EMS frame's mapping as it stood when the guest last programmed a channel: a transfer keeps
// using it even if the EMS mapping changes in the middle.
uint32_t DMA_EmsFrameMap[EMS_FRAME_PAGES];

// Takes the 16 current entries for pages E0h-EFh, addresses E0000h-EFFFFh. Register writes call
// it, and so does a transfer that ends on terminal count.
void RefreshEmsFrameMap() {
    for (uint32_t i = 0; i < EMS_FRAME_PAGES; ++i)
        DMA_EmsFrameMap[i] = paging_state.low_map[EMS_FRAME_FIRST_PAGE + i];
}

// The frame test must come first: the frame's pages also lie in the low map, which would give the
// live mapping instead of the copy. Page E3h, for example, answers from entry 3.
uint32_t PhysicalPage(uint32_t page) {
    if (page >= EMS_FRAME_FIRST_PAGE && page < EMS_FRAME_FIRST_PAGE + EMS_FRAME_PAGES)
        return DMA_EmsFrameMap[page - EMS_FRAME_FIRST_PAGE];
    if (page < PAGING_LOW_PAGES) return paging_state.low_map[page];   // honours the A20 gate
    return page;
}

// One 8237 with four channels. The flip-flop is shared by all four and by reads and writes, so a
// lone byte access to one channel shifts the byte order for the next. DMA_Channel hands out
// pointers into channels, so the object must outlive the devices' use of them.
class Dma8237Controller {
public:
    explicit Dma8237Controller(unsigned index);
    ~Dma8237Controller();

    void WriteRegister(unsigned reg, uint8_t value);
    uint8_t ReadRegister(unsigned reg);
    void WritePage(unsigned channel, uint8_t value);
    void ReleasePorts();

    unsigned index;
    bool flip_flop = false;
    Dma8237Channel channels[4];

private:
    void Install(uint32_t port, uint32_t mask, uint32_t count);
    // Reports the present mask state, so callers set masked first. It does not compare with the
    // old state: a write that changes nothing still notifies.
    void NotifyMask(Dma8237Channel& ch) { ch.Notify(ch.masked ? DMA_MASKED : DMA_UNMASKED); }

    // Controller 1 decodes even ports only, so it needs one handler object per register.
    IO_readHandler read_[16];
    IO_writeHandler write_[16];
    unsigned installed_ = 0;
    IO_readHandler read_pages_;
    IO_writeHandler write_pages_;
};

Dma8237Controller* controllers[2] = {nullptr, nullptr};
// Controller 1 after the Tandy sound took its ports: a device may still hold one of its
// channels, so the record lives until the module ends.
Dma8237Controller* dropped = nullptr;

// Page register ports from 80h: 81h-83h serve channels 2, 3, 1; 89h-8Bh channels 6, 7, 5.
constexpr int8_t PAGE_PORT_CHANNEL[16] = {-1, 2, 3, 1, -1, -1, -1, -1, -1, 6, 7, 5, -1, -1, -1, -1};

// The second controller's registers lie two ports apart: D4h gives (D4h - C0h) >> 1 = 10, the
// single mask register. The result may be null, which callers must test.
Dma8237Controller* ControllerOfPort(uint32_t port, unsigned& reg) {
    if (port < 0x10) {
        reg = port;
        return controllers[0];
    }
    reg = (port - 0xc0) >> 1;
    return controllers[1];
}

uint32_t DMA_ReadPort(uint32_t port, uint32_t /*width*/) {
    unsigned reg;
    Dma8237Controller* ctrl = ControllerOfPort(port, reg);
    return ctrl ? ctrl->ReadRegister(reg) : 0xff;
}

void DMA_WritePort(uint32_t port, uint32_t value, uint32_t /*width*/) {
    unsigned reg;
    // The controller sits on the low byte lane; the high byte of a word write is not seen.
    if (Dma8237Controller* ctrl = ControllerOfPort(port, reg)) ctrl->WriteRegister(reg, value & 0xff);
}

uint32_t DMA_ReadPagePort(uint32_t port, uint32_t /*width*/) {
    const int channel = PAGE_PORT_CHANNEL[port & 0xf];
    Dma8237Controller* ctrl = channel < 0 ? nullptr : controllers[channel >> 2];
    return ctrl ? ctrl->channels[channel & 3].page_value : 0xff;
}

void DMA_WritePagePort(uint32_t port, uint32_t value, uint32_t /*width*/) {
    const int channel = PAGE_PORT_CHANNEL[port & 0xf];
    Dma8237Controller* ctrl = channel < 0 ? nullptr : controllers[channel >> 2];
    if (ctrl) ctrl->WritePage(channel & 3, value & 0xff);
}

// Numbers run 0-3 on the first controller and 4-7 on the second. The shift turns transfer units
// into bytes: 0 for byte channels, 1 for 16-bit channels.
Dma8237Controller::Dma8237Controller(unsigned idx) : index(idx) {
    for (unsigned i = 0; i < 4; ++i) {
        channels[i].number = static_cast<uint8_t>(idx * 4 + i);
        channels[i].shift = static_cast<uint8_t>(idx);
    }
    const uint32_t both = IO_WIDTH_BYTE | IO_WIDTH_WORD;
    if (idx == 0) {
        Install(0x00, both, 8);
        Install(0x08, IO_WIDTH_BYTE, 8);
        read_pages_.Install(0x81, DMA_ReadPagePort, IO_WIDTH_BYTE, 3);
        write_pages_.Install(0x81, DMA_WritePagePort, IO_WIDTH_BYTE, 3);
    } else {
        for (uint32_t r = 0; r < 16; ++r) Install(0xc0 + 2 * r, r < 8 ? both : IO_WIDTH_BYTE, 1);
        read_pages_.Install(0x89, DMA_ReadPagePort, IO_WIDTH_BYTE, 3);
        write_pages_.Install(0x89, DMA_WritePagePort, IO_WIDTH_BYTE, 3);
    }
}

// Takes the next free pair of handler objects. The first controller uses two pairs and the second
// all 16, which is the size of the arrays.
void Dma8237Controller::Install(uint32_t port, uint32_t mask, uint32_t count) {
    read_[installed_].Install(port, DMA_ReadPort, mask, count);
    write_[installed_].Install(port, DMA_WritePort, mask, count);
    ++installed_;
}

Dma8237Controller::~Dma8237Controller() { ReleasePorts(); }

// Reached from DMA_DropSecondController and again from the destructor, so a second call must do
// nothing. The channel records are left untouched.
void Dma8237Controller::ReleasePorts() {
    if (installed_ == 0) return;   // released already: the ports may belong to someone else now
    for (unsigned i = 0; i < installed_; ++i) write_[i].Uninstall();
    write_pages_.Uninstall();
    for (unsigned i = 0; i < installed_; ++i) read_[i].Uninstall();
    read_pages_.Uninstall();
    installed_ = 0;
}

void Dma8237Controller::WriteRegister(unsigned reg, uint8_t v) {
    switch (reg) {
    case 0: case 2: case 4: case 6: {
        Dma8237Channel& ch = channels[reg >> 1];
        RefreshEmsFrameMap();
        flip_flop = !flip_flop;
        // The flip-flop was toggled just above, so true means the low byte. Writing 34h and then
        // 12h gives 1234h, in the base register for auto-init reloads and in the current one for
        // the next transfer.
        if (flip_flop) {
            ch.base_address = static_cast<uint16_t>((ch.base_address & 0xff00) | v);
            ch.current_address = (ch.current_address & 0xff00) | v;
        } else {
            ch.base_address = static_cast<uint16_t>((ch.base_address & 0x00ff) | v << 8);
            ch.current_address = (ch.current_address & 0x00ff) | uint32_t{v} << 8;
        }
        break;
    }
    case 1: case 3: case 5: case 7: {
        Dma8237Channel& ch = channels[reg >> 1];
        RefreshEmsFrameMap();
        flip_flop = !flip_flop;
        if (flip_flop) {
            ch.base_count = static_cast<uint16_t>((ch.base_count & 0xff00) | v);
            ch.current_count = static_cast<uint16_t>((ch.current_count & 0xff00) | v);
        } else {
            ch.base_count = static_cast<uint16_t>((ch.base_count & 0x00ff) | v << 8);
            ch.current_count = static_cast<uint16_t>((ch.current_count & 0x00ff) | v << 8);
        }
        break;
    }
    case 10: {
        // Bits 0-1 pick the channel and bit 2 is the new mask: 05h masks channel 1 and 01h unmasks
        // it. The frame map is refreshed before the notice, so a transfer started from the
        // callback uses the current mapping.
        Dma8237Channel& ch = channels[v & 3];
        if (v & 4) {
            ch.masked = true;
        } else {
            RefreshEmsFrameMap();
            ch.masked = false;
        }
        NotifyMask(ch);
        break;
    }
    case 11:
        RefreshEmsFrameMap();
        // Of the mode byte, the channel number and bit 4 are used: 59h turns auto-init on for
        // channel 1.
        channels[v & 3].auto_init = v & 0x10;
        break;
    case 12:
        flip_flop = false;
        break;
    case 13:   // master clear
        // Addresses, counts, pages and auto-init settings survive a master clear.
        for (Dma8237Channel& ch : channels) {
            ch.masked = true;
            NotifyMask(ch);
            ch.terminal_count = false;
        }
        flip_flop = false;
        break;
    case 14:
        RefreshEmsFrameMap();
        for (Dma8237Channel& ch : channels) {
            ch.masked = false;
            NotifyMask(ch);
        }
        break;
    case 15:
        RefreshEmsFrameMap();
        for (unsigned i = 0; i < 4; ++i) {
            // One mask bit per channel: 0Eh leaves channel 0 open and masks the other three.
            channels[i].masked = v & (1u << i);
            NotifyMask(channels[i]);
        }
        break;
    default:   // 8 command, 9 request
        break;
    }
}

uint8_t Dma8237Controller::ReadRegister(unsigned reg) {
    switch (reg) {
    case 0: case 2: case 4: case 6: {
        const Dma8237Channel& ch = channels[reg >> 1];
        flip_flop = !flip_flop;
        // The current address can stand at 10000h after a transfer that ran to the window's end;
        // the mask drops that carry, so it reads back as 0000h.
        return flip_flop ? ch.current_address & 0xff : ch.current_address >> 8 & 0xff;
    }
    case 1: case 3: case 5: case 7: {
        const Dma8237Channel& ch = channels[reg >> 1];
        flip_flop = !flip_flop;
        return flip_flop ? ch.current_count & 0xff : ch.current_count >> 8;
    }
    case 8: {
        // The low four bits report terminal counts and are cleared by this read; the high four
        // show channels with a device attached and stay. Channel 2 finished and a device on
        // channel 1 give 24h.
        uint8_t status = 0;
        for (unsigned i = 0; i < 4; ++i) {
            if (channels[i].terminal_count) status |= 1u << i;
            if (channels[i].request) status |= 0x10u << i;
            channels[i].terminal_count = false;
        }
        return status;
    }
    default:
        return 0xff;
    }
}

void Dma8237Controller::WritePage(unsigned channel, uint8_t v) {
    Dma8237Channel& ch = channels[channel];
    RefreshEmsFrameMap();
    // The raw byte is kept for reading back. Page 05h gives base 50000h on a byte channel, but
    // 40000h on a 16-bit one, as 05h >> 1 = 2 and 2 << 17 = 40000h.
    ch.page_value = v;
    // A 16-bit channel ignores bit 0: its window is 128 KB on a 128 KB boundary.
    ch.page_base = uint32_t{static_cast<uint8_t>(v >> ch.shift)} << (16 + ch.shift);
}

// Copies n bytes between the buffer and guest physical memory starting at the byte offset o of
// the channel's window, page by page. Pages beyond guest RAM read as FFh and swallow writes, so
// no page register or count can reach host memory outside the RAM block.
template <bool to_guest>
void CopyGuestBlock(uint32_t page_base, uint32_t offset, uint8_t* buffer, size_t n, uint8_t shift) {
    const uint32_t limit = shift ? 0x1ffff : 0xffff;
    uint8_t* const ram = MEMORY_HostBase();
    const uint32_t ram_pages = MEMORY_PageCount();
    while (n > 0) {
        // Tested for each chunk, so data below the limit has been copied by then. On a byte
        // channel, 1000h bytes from F800h copy 800h bytes and then stop here, at offset 10000h.
        if (offset > limit)
            FatalExit(to_guest ? "DMA segbound wrapping (write)" : "DMA segbound wrapping (read)");
        const uint32_t in_page = offset & (PAGE_SIZE - 1);
        size_t chunk = PAGE_SIZE - in_page;
        if (chunk > n) chunk = n;
        if (chunk > limit + 1 - offset) chunk = limit + 1 - offset;
        // Looked up page by page, because neighbouring guest pages may map to places far apart.
        const uint32_t page = PhysicalPage((page_base >> 12) + (offset >> 12));
        if (page < ram_pages) {
            uint8_t* guest = ram + static_cast<size_t>(page) * PAGE_SIZE + in_page;
            if (to_guest) {
                std::memcpy(guest, buffer, chunk);
                // The direct copy passes no page handler, so translated code made from these bytes
                // has to be discarded here.
                DYNREC_InvalidatePhysical(page * PAGE_SIZE + in_page, static_cast<uint32_t>(chunk));
            } else {
                std::memcpy(buffer, guest, chunk);
            }
        } else if (!to_guest) {
            std::memset(buffer, 0xff, chunk);
        }
        buffer += chunk;
        offset += static_cast<uint32_t>(chunk);
        n -= chunk;
    }
}

void DMA_ReadGuestBlock(uint32_t page_base, uint32_t offset, uint8_t* buffer, size_t n, uint8_t shift) {
    CopyGuestBlock<false>(page_base, offset, buffer, n, shift);
}

void DMA_WriteGuestBlock(uint32_t page_base, uint32_t offset, uint8_t* buffer, size_t n, uint8_t shift) {
    CopyGuestBlock<true>(page_base, offset, buffer, n, shift);
}

class DMA final : public Module_base {
public:
    explicit DMA(Section* sec) : Module_base(sec) {
        controllers[0] = new Dma8237Controller(0);
        if (machine_kind == MK_EGA || machine_kind == MK_VGA) controllers[1] = new Dma8237Controller(1);
        // Maps the frame to itself until the first register write takes a real copy.
        for (uint32_t i = 0; i < EMS_FRAME_PAGES; ++i) DMA_EmsFrameMap[i] = EMS_FRAME_FIRST_PAGE + i;
    }
    ~DMA() override {
        // Iterates by reference so that the slots themselves become null and later lookups find no
        // controller.
        for (Dma8237Controller*& c : controllers) {
            delete c;
            c = nullptr;
        }
        delete dropped;
        dropped = nullptr;
    }
};

DMA* dma_module = nullptr;

}   // namespace

template <bool to_guest>
size_t Dma8237Channel::Transfer(size_t want, uint8_t* buffer) {
    constexpr auto copy_block = to_guest ? &DMA_WriteGuestBlock : &DMA_ReadGuestBlock;
    // Drops a carry left by an earlier transfer; otherwise an address of 10000h would start beyond
    // the window.
    current_address &= 0xffff;
    size_t done = 0;
    for (;;) {
        // The register holds the units left minus one: 0 means one unit and FFFFh means 65536,
        // hence the wider type.
        const size_t left = size_t{current_count} + 1;
        // A request equal to what is left takes the terminal-count path below. With count 3, a
        // request for 2 leaves count 1; since want is at most the count here, the subtraction
        // cannot wrap.
        if (want < left) {
            copy_block(page_base, current_address << shift, buffer, want << shift, shift);
            current_address += static_cast<uint32_t>(want);
            current_count = static_cast<uint16_t>(current_count - want);
            return done + want;
        }
        copy_block(page_base, current_address << shift, buffer, left << shift, shift);
        done += left;
        buffer += left << shift;
        terminal_count = true;
        Notify(DMA_TERMINAL_COUNT);
        // Auto-init restarts from the base registers, read after the notice. With a base count of
        // 3, a request for 10 units runs as 4, 4 and 2, leaving count 1 and returning 10. The
        // frame map stays as it was between rounds.
        if (auto_init) {
            current_address = base_address;
            current_count = base_count;
            want -= left;
            if (want != 0) continue;
            RefreshEmsFrameMap();
            return done;
        }
        // Without auto-init the rest of the request is dropped, and the caller sees a result below
        // want. The count ends at FFFFh, one below zero.
        current_address += static_cast<uint32_t>(left);
        current_count = 0xffff;
        masked = true;   // the channel masks itself; the end notice says so
        RefreshEmsFrameMap();
        Notify(DMA_TRANSFER_END);
        return done;
    }
}

// Units are bytes on channels 0-3 and 16-bit words on 4-7, so the buffer needs units << shift
// bytes.
size_t Dma8237Channel::ReadMemory(size_t units, void* buffer) {
    return Transfer<false>(units, static_cast<uint8_t*>(buffer));
}

size_t Dma8237Channel::WriteMemory(size_t units, const void* buffer) {
    // The cast only fits the shared signature: in this direction the buffer is read, not written.
    return Transfer<true>(units, static_cast<uint8_t*>(const_cast<void*>(buffer)));
}

// Reports the mask state at once, so a device attached after the guest unmasked the channel still
// learns of it.
void Dma8237Channel::InstallNotify(DMA_NotifyProc proc) {
    notify = proc;
    request = true;
    Notify(masked ? DMA_MASKED : DMA_UNMASKED);
}

void Dma8237Channel::RemoveNotify() {
    notify = nullptr;
    request = false;
}

// Number 5 is channel 1 of the second controller. Callers must handle null for numbers above 7 and
// for a controller that is absent or dropped.
Dma8237Channel* DMA_Channel(unsigned number) {
    if (number > 7 || !controllers[number >> 2]) return nullptr;
    return &controllers[number >> 2]->channels[number & 3];
}

bool DMA_SecondControllerPresent() { return controllers[1] != nullptr; }

void DMA_DropSecondController() {
    if (!controllers[1]) return;
    // Releases the ports now but keeps the object, so channel pointers already handed out stay
    // valid while new lookups for 4-7 return null.
    controllers[1]->ReleasePorts();
    delete dropped;
    dropped = controllers[1];
    controllers[1] = nullptr;
    GFX_PrintLog("DMA: the second controller gives its ports to the Tandy sound");
}

void DMA_Create(Section* sec) {
    // The old module must go before the new one is built: its destructor deletes whatever
    // controllers holds and would take the new ones.
    delete dma_module;
    dma_module = new DMA(sec);
    sec->AddDestroyFunction(DMA_Teardown);
}

void DMA_Teardown(Section*) {
    delete dma_module;
    dma_module = nullptr;
}
