// Card bridge. Design notes:
// - Not loaded -> loaded (never unloaded) -> not connected <-> connected. Loading is retried at
//   most once per ZEL_RETRY_MS of host time: dlopen of a missing file is a filesystem walk, and
//   the run loop would otherwise ask every 64th pass.
// - Connecting fills io, memres, the port's line mask and the connection slots; disconnecting
//   clears them again, so a replugged adapter ends with exactly one slot per line.
// - IrqDmaCur survives a disconnect: a line that stayed high across a replug is no new edge.
#include "bridge/ldzelusb2.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bridge/claims.h"
#include "bridge/zeldbg.h"
#include "bridge/zellib.h"
#include "machine/callback.h"
#include "processor/paging.h"

uint32_t usbadr = ZEL_USBADR_START;
bool     zel_init = false;
uint32_t zel_init_cnt = 0;
uint32_t usbdev1 = 0;
uint16_t devirqdma[ZEL_USB_PORTS];
uint16_t IrqDmaCur[ZEL_USB_PORTS];
ZelSlot  Isr32[ZEL_SLOTS];

namespace {

// Lines the bridge may connect: not the timer, keyboard, cascade, clock or FPU lines.
constexpr uint8_t IrqIsr[] = {3, 4, 5, 6, 7, 9, 10, 11, 12, 14, 15};

constexpr uint32_t kDeviceWorkEvery = 64;
constexpr uint32_t kPortQuery = 0x80000;      // + first port of an 8-port block
constexpr uint32_t kPageQuery = 0x80010000;   // + 4 KB page number C0h-FFh
constexpr uint32_t kLineQuery = 0x40000000;   // + interrupt line
constexpr uint32_t kUpperMemoryFirst = 0xC0000;
constexpr uint32_t kUpperMemoryEnd = 0x100000;
constexpr uint32_t kPageSize = 0x1000;

bool IsAllowedLine(uint32_t line) {
    for (uint8_t allowed : IrqIsr)
        if (allowed == line) return true;
    return false;
}

void RunGuestVector(uint8_t vector) { CALLBACK_RunRealInt(vector); }

uint64_t HostMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void (*vector_runner)(uint8_t) = RunGuestVector;
uint64_t (*host_clock_ms)() = HostMs;
bool     load_attempted = false;
uint64_t last_attempt_ms = 0;

void Forward(int line, uint8_t vector) {
    if (zeldbg) std::printf("\n !!! irq %d called !!! ", line);
    vector_runner(vector);
}

// Prints the runs of claimed units of a scan under zeldbg: "first-last, " per run, where a run
// still open at the end of the scan gets no closing part.
class RunTrace {
public:
    void Unit(uint32_t start, bool claimed) {
        if (!zeldbg) return;
        if (claimed && !in_run_) std::printf("%x", start);
        if (!claimed && in_run_) std::printf("-%x, ", start - 1);
        in_run_ = claimed;
    }

private:
    bool in_run_ = false;
};

const char* AdapterName(uint32_t type) {
    if (type == ZEL_TYPE_MORLIN) return "morlin";
    if (type == ZEL_TYPE_TESSALY) return "tessaly";
    return nullptr;
}

int LoadStep(const char* path) {
    usbadr = ZEL_USBADR_SEARCHING;
    const uint64_t now = host_clock_ms();
    if (load_attempted && now - last_attempt_ms < ZEL_RETRY_MS) return 0;
    load_attempted = true;
    last_attempt_ms = now;
    if (!ZEL_LoadLibraryFile(path)) {
        if (zeldbg) std::printf("\n ??? error - unable to get %s\n", path);
        return 0;
    }
    std::printf("\n ZEL Technologies - init ok\n");
    return 1;
}

void Disconnect() {
    std::memset(io, 0, sizeof(io));
    std::memset(memres, 0, sizeof(memres));
    PAGING_FlushLinked();   // the pages the card let go of get their host pointers back
    devirqdma[usbadr] = 0;
    for (ZelSlot& slot : Isr32)
        if (slot.used && slot.usb_port == usbadr) slot = ZelSlot{};
    zel_lib.DisIrqDmaPoll(usbadr);
    zel_init = false;
    if (zeldbg && AdapterName(usbdev1))
        std::printf("\n\n  %s card disconnected on usb port - %d\n", AdapterName(usbdev1), int(usbadr));
}

int Connect() {
    uint32_t found = ZEL_USB_PORTS, type = 0;
    for (uint32_t i = 0; i < ZEL_USB_PORTS && found == ZEL_USB_PORTS; ++i) {
        type = zel_lib.GetDevSts(i);
        if (type) found = i;
    }
    if (found == ZEL_USB_PORTS) return 0;
    usbadr = found;
    usbdev1 = type;
    if (zeldbg && AdapterName(type))
        std::printf("\n\n  %s card connected on usb port - %d\n", AdapterName(type), int(usbadr));
    zel_init = true;

    if (zeldbg) std::printf("\n i/o ports - ");
    RunTrace ports;
    for (uint32_t port = 0; port < 0x10000; port += 8) {
        const bool claimed = zel_lib.UslRes(usbadr, kPortQuery + port) != 0;
        io[port >> 3] = claimed ? ZEL_CLAIMED : 0;
        ports.Unit(port, claimed);
    }

    if (zeldbg) std::printf("\n memory - ");
    RunTrace pages;
    for (uint32_t address = kUpperMemoryFirst; address < kUpperMemoryEnd; address += kPageSize) {
        const bool claimed = zel_lib.UslRes(usbadr, kPageQuery + (address >> 12)) != 0;
        memres[address >> 12] = claimed ? ZEL_CLAIMED : 0;
        pages.Unit(address, claimed);
    }
    PAGING_FlushLinked();   // claimed pages lose their host pointers when linked again
    if (zeldbg) std::printf("\n");

    for (uint16_t line = 3; line <= 15; ++line) {
        if (!pIrqIsr[line] || !zel_lib.UslRes(usbadr, kLineQuery + line)) continue;
        if (vlConnectIrq(usbadr, line, pIrqIsr[line])) {
            if (zeldbg) std::printf("\n  irq %d connected \n", line);
            zel_lib.EnIrqDmaPoll(usbadr);
        }
    }
    if (zeldbg) std::printf("\n");
    return 1;
}

}  // namespace

void Irq3isr() { Forward(3, 0x0B); }
void Irq4isr() { Forward(4, 0x0C); }
void Irq5isr() { Forward(5, 0x0D); }
void Irq6isr() { Forward(6, 0x0E); }
void Irq7isr() { Forward(7, 0x0F); }
void Irq9isr() { Forward(9, 0x71); }
void Irq10isr() { Forward(10, 0x72); }
void Irq11isr() { Forward(11, 0x73); }
void Irq12isr() { Forward(12, 0x74); }
void Irq14isr() { Forward(14, 0x76); }
void Irq15isr() { Forward(15, 0x77); }

const ZelForwarder pIrqIsr[16] = {
    nullptr, nullptr,  nullptr,  Irq3isr,  Irq4isr, Irq5isr,  Irq6isr,  Irq7isr,
    nullptr, Irq9isr,  Irq10isr, Irq11isr, Irq12isr, nullptr, Irq14isr, Irq15isr,
};

int vlConnectIrq(uint32_t usb_port, uint16_t line, ZelForwarder forwarder) {
    if (usb_port >= ZEL_USB_PORTS || !IsAllowedLine(line) || !forwarder) return 0;
    for (ZelSlot& slot : Isr32) {
        if (slot.used) continue;
        devirqdma[usb_port] |= uint16_t(1u << line);
        slot = ZelSlot{true, usb_port, line, forwarder};
        return 1;
    }
    return 0;
}

int ZelInit() {
    if (!zel_lib.ini1st && !LoadStep(ZEL_LIBRARY_PATH)) return 0;
    if (zel_init_cnt++ % kDeviceWorkEvery != kDeviceWorkEvery - 1) return zel_init ? 1 : 0;
    if (zel_init) {
        if (zel_lib.GetDevSts(usbadr)) return 1;
        Disconnect();
        return 0;
    }
    return Connect();
}

void ZelPoll() {
    if (!ZelInit()) return;
    const uint32_t port = usbadr;
    if (!devirqdma[port]) return;
    const uint16_t status = static_cast<uint16_t>(zel_lib.GetIrqDmaSts(port));
    const uint16_t previous = IrqDmaCur[port];
    if (status == previous) return;
    IrqDmaCur[port] = status;
    const uint16_t rising = status & ~previous;
    for (uint32_t j = 0; j < std::size(ZEL_STATUS_LINES); ++j) {
        if (!(rising >> j & 1)) continue;
        const uint16_t line = ZEL_STATUS_LINES[j];
        // Checked per slot: a forwarder's nested run may poll again and see the adapter go.
        for (const ZelSlot& slot : Isr32) {
            if (!(devirqdma[port] >> line & 1)) break;
            if (!slot.used || slot.usb_port != port || slot.line != line) continue;
            const ZelForwarder forwarder = slot.forwarder;
            forwarder();
        }
    }
}

int ZEL_LoadStepForTests(const char* path) {
    if (zel_lib.ini1st) return 1;
    return LoadStep(path);
}

void ZEL_ResetForTests() {
    UnloadZELUSBdll2();
    usbadr = ZEL_USBADR_START;
    zel_init = false;
    zel_init_cnt = 0;
    usbdev1 = 0;
    std::memset(devirqdma, 0, sizeof(devirqdma));
    std::memset(IrqDmaCur, 0, sizeof(IrqDmaCur));
    for (ZelSlot& slot : Isr32) slot = ZelSlot{};
    std::memset(io, 0, sizeof(io));
    std::memset(memres, 0, sizeof(memres));
    load_attempted = false;
    last_attempt_ms = 0;
    vector_runner = RunGuestVector;
    host_clock_ms = HostMs;
}

void ZEL_ResetProcessState() {
    ZEL_ResetForTests();
    zeldbg = 0;
}

void ZEL_SetVectorRunnerForTests(void (*runner)(uint8_t vector)) {
    vector_runner = runner ? runner : RunGuestVector;
}

void ZEL_SetHostClockForTests(uint64_t (*clock_ms)()) { host_clock_ms = clock_ms ? clock_ms : HostMs; }
