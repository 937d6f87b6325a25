// Adapter start-up, the lookup tables, the mode-kind services, rebuild requests and the S3-style
// clock synthesiser that the standard clocks are programmed into.
#include <cstring>

#include "chipset/pic.h"
#include "frontend/render.h"
#include "machine/runloop.h"
#include "video/svga/s3_accel.h"
#include "video/svga/svga.h"
#include "video/vga.h"

// Holds the shared adapter state and brings the video hardware up. VGA_StartAdapter installs the
// chip hooks first, then memory, ports, clocks and tables, since later steps consult the hooks.
// Register changes lead to VGA_DetectModeKind, which picks a mode kind, and VGA_ChangeModeKind,
// which remaps the memory window and asks for a scan-out rebuild. Requests are merged through
// rebuildPending, so a burst of register writes costs one rebuild.
VGA_AdapterState VGA_Adapter;
SVGA_DriverHooks SVGA_Hooks;
VGA_PixelTableSet VGA_PixelTables;
VGA_RenderCalls VGA_Render = {RENDER_SetSourceFormat, RENDER_BeginFrame, RENDER_FinishFrame, RENDER_SetPaletteEntry};

void VGA_RenderDefault() {
    VGA_Render = {RENDER_SetSourceFormat, RENDER_BeginFrame, RENDER_FinishFrame, RENDER_SetPaletteEntry};
}

// True only without an SVGA card, whereas VGA_IsVga also holds for a VGA machine that has one.
bool VGA_IsPlainVga() { return machine_kind == MK_VGA && svga_card == CARD_NONE; }
bool VGA_IsVga() { return machine_kind == MK_VGA; }
bool VGA_IsEga() { return machine_kind == MK_EGA; }

namespace {

constexpr uint32_t STANDARD_MEMORY_BYTES = 256 * 1024;
constexpr double REBUILD_DELAY_MS = 50.0;
constexpr double FIRST_REBUILD_DELAY_MS = 5.0;
constexpr uint32_t PLL_REFERENCE_KHZ = 14318;
constexpr uint32_t VCO_MIN_KHZ = 180000;
constexpr uint32_t VCO_MAX_KHZ = 359999;

// Puts b0 in the lowest byte. A little-endian host stores that byte first, which makes b0 the
// leftmost of four pixels.
uint32_t Bytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16 |
           static_cast<uint32_t>(b3) << 24;
}

void BuildTables() {
    VGA_PixelTableSet& t = VGA_PixelTables;
    for (uint32_t i = 0; i < 16; ++i) {
        // Plane masks run from bit 0 upwards, so index 5 gives 0x00FF00FF. Pixel masks run the
        // other way, as the top bit is the leftmost pixel: index 8 gives 0x000000FF.
        t.planeMask[i] = Bytes(i & 1 ? 0xFF : 0, i & 2 ? 0xFF : 0, i & 4 ? 0xFF : 0, i & 8 ? 0xFF : 0);
        t.pixelMask[i] = Bytes(i & 8 ? 0xFF : 0, i & 4 ? 0xFF : 0, i & 2 ? 0xFF : 0, i & 1 ? 0xFF : 0);
        // Backgrounds 8 to 15 start as real colours, the same contents VGA_SetBlink(false) writes.
        t.textBackground[i] = 0x01010101u * i;
        t.textForeground[i] = 0x01010101u * i;
        for (uint32_t j = 0; j < 4; ++j) {
            const uint8_t bit = static_cast<uint8_t>(1u << j);
            // Turns four bits of plane j into four pixels that carry only bit j, ready to be ORed
            // with the other planes. Plane 2 with nibble 9 gives 0x04000004.
            t.planeExpand[j][i] = Bytes(i & 8 ? bit : 0, i & 4 ? bit : 0, i & 2 ? bit : 0, i & 1 ? bit : 0);
        }
    }
    for (uint32_t i = 0; i < 256; ++i) t.fill[i] = 0x01010101u * i;
}

}  // namespace

void VGA_ResetProcessState() {
    std::memset(&VGA_Adapter, 0, sizeof(VGA_Adapter));
    std::memset(&SVGA_Hooks, 0, sizeof(SVGA_Hooks));
    VGA_LineFetch = nullptr;
    VGA_ResetScanoutLog();
    VGA_Reset6845Statics();
    XGA_ResetLog();
}

void SVGA_InstallChipHooks() {
    // Hooks left by an earlier card must go first, because callers take a non-null pointer to mean
    // that the chip handles the call.
    std::memset(&SVGA_Hooks, 0, sizeof(SVGA_Hooks));
    switch (svga_card) {
    case CARD_S3: S3_InstallHooks(); break;
    case CARD_ET4000: ET4000_InstallHooks(); break;
    case CARD_ET3000: ET3000_InstallHooks(); break;
    case CARD_PARADISE: PARADISE_InstallHooks(); break;
    default:
        VGA_Adapter.memSize = STANDARD_MEMORY_BYTES;
        VGA_Adapter.memWrap = STANDARD_MEMORY_BYTES;
        break;
    }
}

void VGA_StartAdapter(Section* sec) {
    VGA_AdapterState& a = VGA_Adapter;
    a.rebuildPending = false;
    // With no kind set, the first rebuild request is queued and never run at once, even with a
    // delay of 0, so the remaining set-up can finish first.
    a.kind = VMK_NONE;
    // Glyph maps start at map 0 so a text fetch before the first character-map write reads the
    // font store, as the zeroed select register says.
    a.scan.fontMap[0] = a.scan.fontMap[1] = a.scan.font;
    // All-ones masks leave glyphs visible; a zero mask would hide those whose attribute has that
    // blink bit.
    a.scan.blinkMask[0] = a.scan.blinkMask[1] = 0xFFFFFFFFu;
    SVGA_InstallChipHooks();
    VGA_AllocVideoMemory(sec);
    if (machine_kind == MK_EGA || machine_kind == MK_VGA) {
        VGA_MiscInstall();
        VGA_DacInstall();
        VGA_GctlInstall();
        VGA_SeqInstall();
        VGA_AttrInstall();
    }
    VGA_SetupOtherAdapters();
    XGA_InstallPorts();
    VGA_ProgramClockPll(0, 25175);
    VGA_ProgramClockPll(1, 28322);
    VGA_Set2ColourTable(0, 1);
    VGA_Set4ColourTable(0, 1, 2, 3);
    BuildTables();
}

void VGA_RequestRedrawSetup(double delay_ms) {
    VGA_AdapterState& a = VGA_Adapter;
    if (a.rebuildPending) return;   // the scheduled rebuild will see the new registers
    // The flag goes up before a direct call, so a request made while it is still set returns at
    // once.
    a.rebuildPending = true;
    if (a.kind == VMK_NONE) {
        PIC_QueueEvent(VGA_RebuildScanout, 0, static_cast<float>(FIRST_REBUILD_DELAY_MS));
    } else if (delay_ms == 0.0) {
        VGA_RebuildScanout(0);
    } else {
        PIC_QueueEvent(VGA_RebuildScanout, 0, static_cast<float>(delay_ms));
    }
}

// The kind is stored before the window is remapped and the rebuild requested. An unchanged kind
// costs nothing, so detection may run after any register write.
void VGA_ChangeModeKind(VideoModeKind kind) {
    if (VGA_Adapter.kind == kind) return;
    VGA_Adapter.kind = kind;
    VGA_MapVideoWindow();
    VGA_RequestRedrawSetup(REBUILD_DELAY_MS);
}

void VGA_ChangeModeKindNow(VideoModeKind kind) {
    if (VGA_Adapter.kind == kind) return;
    VGA_Adapter.kind = kind;
    VGA_MapVideoWindow();
    VGA_RequestRedrawSetup(0.0);
}

void VGA_DetectModeKind() {
    if (SVGA_Hooks.detectModeKind) {
        SVGA_Hooks.detectModeKind();
        return;
    }
    const VGA_AdapterState& a = VGA_Adapter;
    const bool enhanced = a.s3.memConfig & 0x08;
    VideoModeKind kind;
    // The high nibble, when not 0, decides alone: 0x50 selects 16 bits per pixel, and a value not
    // listed keeps the present kind. Only 0 lets the standard registers decide.
    switch (a.s3.extMiscControl2 >> 4) {
    case 0: break;
    case 1: VGA_ChangeModeKind(VMK_LINEAR_8BPP); return;
    case 3: VGA_ChangeModeKind(VMK_LINEAR_15BPP); return;
    case 5: VGA_ChangeModeKind(VMK_LINEAR_16BPP); return;
    case 13: VGA_ChangeModeKind(VMK_LINEAR_32BPP); return;
    default: return;
    }
    // Order matters here: text wins over every graphics bit, and the 256-colour bit over the CGA
    // ones. The enhanced flag only picks between the two 256-colour kinds and the two 16-colour
    // kinds.
    if (!(a.attr.modeControl & 0x01)) kind = VMK_TEXT;
    else if (machine_kind == MK_VGA && (a.gctl.mode & 0x40)) kind = enhanced ? VMK_LINEAR_8BPP : VMK_VGA_256;
    else if (a.gctl.mode & 0x20) kind = VMK_CGA_4COLOR;
    else if ((a.gctl.misc & 0x0C) == 0x0C) kind = VMK_CGA_2COLOR;
    else kind = enhanced ? VMK_LINEAR_4BPP : VMK_EGA_PLANAR;
    VGA_ChangeModeKind(kind);
}

void VGA_SetCompatChain4(bool on) {
    VGA_Adapter.regs.compatChain4 = on ? 1 : 0;
    VGA_MapVideoWindow();
}

// Finds dividers so that the reference times (m2 + 2), divided by (n + 2) and by 2 to the power r,
// comes close to khz. For 25175 the shift is 3 and the oscillator target 201400; n = 7 with m2 =
// 125 gives 25255, the nearest it can reach.
void VGA_ProgramClockPll(uint32_t index, uint32_t khz) {
    if (SVGA_Hooks.programClock) {
        SVGA_Hooks.programClock(index, khz);
        return;
    }
    if (index > 3) return;
    uint32_t r = 4;
    for (uint32_t e = 0; e < 4; ++e) {
        const uint64_t f = static_cast<uint64_t>(khz) << e;
        if (f >= VCO_MIN_KHZ && f <= VCO_MAX_KHZ) {
            r = e;
            break;
        }
    }
    const uint64_t vco = static_cast<uint64_t>(khz) << r;
    uint64_t best_error = khz;
    uint32_t best_n = 1, best_m2 = 1;
    for (uint32_t n = 1; n <= 31; ++n) {
        const uint64_t m = (vco * (n + 2) + PLL_REFERENCE_KHZ / 2) / PLL_REFERENCE_KHZ;
        // Testing m < 2 first keeps the unsigned m - 2 from wrapping; the upper limit keeps the
        // stored multiplier within seven bits.
        if (m < 2 || m - 2 > 127) continue;
        const uint64_t made = static_cast<uint64_t>(PLL_REFERENCE_KHZ) * m / ((n + 2) << r);
        const uint64_t error = made > khz ? made - khz : khz - made;
        // The strict comparison keeps the smallest n among equal errors.
        if (error < best_error) {
            best_error = error;
            best_n = n;
            best_m2 = static_cast<uint32_t>(m - 2);
        }
    }
    VGA_Adapter.s3.clock[index] = {static_cast<uint8_t>(r), static_cast<uint8_t>(best_n), static_cast<uint8_t>(best_m2)};
    VGA_RequestRedrawSetup(REBUILD_DELAY_MS);
}

// The top bit of the nibble is the leftmost pixel: index 0xA gives b, a, b, a.
void VGA_Set2ColourTable(uint8_t a, uint8_t b) {
    for (uint32_t i = 0; i < 16; ++i)
        VGA_PixelTables.twoColour[i] = Bytes(i & 8 ? b : a, i & 4 ? b : a, i & 2 ? b : a, i & 1 ? b : a);
}

void VGA_Set4ColourTable(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
    const uint8_t c[4] = {c0, c1, c2, c3};
    for (uint32_t i = 0; i < 256; ++i) {
        // Two bits per pixel, leftmost in the top bits: 0x1B yields c0, c1, c2, c3.
        VGA_PixelTables.fourColourPacked[i] = Bytes(c[(i >> 6) & 3], c[(i >> 4) & 3], c[(i >> 2) & 3], c[i & 3]);
        // i = odd-address nibble x 16 + even-address nibble; the odd byte gives the high bit.
        uint8_t px[4];
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t hi = (i >> (4 + 3 - k)) & 1, lo = (i >> (3 - k)) & 1;
            // Index 0xA6 pairs odd nibble 1010 with even nibble 0110 and yields c2, c1, c3, c0.
            px[k] = c[hi * 2 + lo];
        }
        VGA_PixelTables.fourColourPlanes[i] = Bytes(px[0], px[1], px[2], px[3]);
    }
}
