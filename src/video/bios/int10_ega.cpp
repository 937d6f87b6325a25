// The EGA register interface (AH=F0h-F5h, FAh), which reads and writes the adapter's registers
// by group and index, and the VGA functionality record (AH=1Bh).
#include "video/bios/int10_local.h"

using namespace int10;

namespace {

// A group number from the guest becomes a port and a register count, and the services work from
// that description, so indexed groups, single registers and the attribute controller share the
// same helpers. An unknown group gives port 0, which the helpers treat as nothing to do. The
// attribute controller takes index and data through one port, so its flip-flop is put to the index
// state before an index goes out. The functionality record draws on the current mode row, the BIOS
// data area and the tables behind the save pointer, so a mode set must have run first.
struct RegisterGroup {
    uint32_t port;    // index (or the single register's) port; 0 for none
    uint32_t count;   // registers of an indexed group, 0 for a single register
    bool attribute;
};

RegisterGroup Group(uint16_t dx) {
    switch (dx) {
    // The port comes from the BIOS data area, so the group follows the current mode: 3B4h after a
    // monochrome mode set, 3D4h otherwise.
    case 0x00: return {CrtcPort(), 25, false};
    case 0x08: return {0x3C4, 5, false};
    case 0x10: return {0x3CE, 9, false};
    case 0x18: return {0x3C0, 20, true};
    case 0x20: return {0x3C2, 0, false};
    case 0x28: return {CrtcPort() + 6u, 0, false};
    case 0x30: return {0x3CC, 0, false};
    case 0x38: return {0x3CA, 0, false};
    default: return {0, 0, false};
    }
}

uint32_t DataPort(const RegisterGroup& g) { return g.attribute ? 0x3C1 : g.port + 1; }

uint8_t ReadRegister(const RegisterGroup& g, uint8_t index) {
    if (!g.port) return 0;
    if (!g.count) return IO_ReadByte(g.port);
    if (g.attribute) ResetAttrFlipFlop();
    IO_WriteByte(g.port, index);
    const uint8_t v = IO_ReadByte(DataPort(g));
    // Reading 3C1h does not move the flip-flop, so without this reset the next write to 3C0h would
    // be taken as data for the index just selected.
    if (g.attribute) ResetAttrFlipFlop();
    return v;
}

void WriteRegister(const RegisterGroup& g, uint8_t index, uint8_t value) {
    if (!g.port) return;
    if (!g.count) {
        IO_WriteByte(g.port, value);
        return;
    }
    if (g.attribute) {
        ResetAttrFlipFlop();
        AttrWrite(index, value);
    } else {
        OutIndexed(g.port, index, value);
    }
}

// The registers a range touches: none when it starts past the group, else cut at its end.
uint32_t RangeLength(const RegisterGroup& g, uint8_t first, uint8_t count) {
    // In the 25-register group, first 20 with count 10 gives 5, and first 25 gives 0. The sum is
    // formed as int, so two large bytes cannot wrap.
    if (!g.port || !g.count || first >= g.count) return 0;
    return first + count > g.count ? g.count - first : count;
}

uint8_t ActiveDisplayCode() {
    // Walks three far pointers: the save pointer table, the secondary table at its offset 10h, and
    // the display table at offset 2 of that. A null secondary pointer, or an index at or past the
    // table's count byte, gives code 0.
    const uint32_t save = BDA_Dword(bda::SAVE_POINTER);
    const uint32_t secondary = MEMORY_ReadDword(FarToPhys(save) + 0x10);
    if (!secondary) return 0;
    const uint32_t table = FarToPhys(MEMORY_ReadDword(FarToPhys(secondary) + 2));
    const uint8_t n = MEMORY_ReadByte(table), i = BDA_Byte(bda::DCC_INDEX);
    if (i >= n) return 0;
    const uint16_t w = MEMORY_ReadWord(table + 4 + i * 2u);
    // Entries are words holding two codes. The low byte wins unless it is zero: 0800h gives 08h,
    // 0C08h gives 08h.
    return (w & 0xFF) ? static_cast<uint8_t>(w) : static_cast<uint8_t>(w >> 8);
}

}  // namespace

void INT10_EgaRegisterInterface(uint8_t function) {
    const RegisterGroup g = Group(DX());
    switch (function) {
    case 0xF0:
        if (g.port) SetBL(ReadRegister(g, BL()));
        break;
    case 0xF1:
        if (!g.port) break;
        if (!g.count) {
            IO_WriteByte(g.port, BL());
        } else {
            // An indexed write has its index in BL and its value in BH; a single register takes
            // its value from BL.
            WriteRegister(g, BL(), BH());
            SetBL(BH());
        }
        break;
    case 0xF2: {
        const uint32_t n = RangeLength(g, CH(), CL());
        if (!n) break;
        const uint32_t buffer = EsPhys(BX());
        for (uint32_t i = 0; i < n; ++i) {
            // Needed on each turn, because the index write below leaves the flip-flop waiting for
            // data and the read does not change it.
            if (g.attribute) ResetAttrFlipFlop();
            IO_WriteByte(g.port, CH() + i);
            MEMORY_WriteByte(buffer + i, IO_ReadByte(DataPort(g)));
        }
        if (g.attribute) ResetAttrFlipFlop();
        break;
    }
    case 0xF3: {
        const uint32_t n = RangeLength(g, CH(), CL());
        if (!n) break;
        const uint32_t table = EsPhys(BX());
        // One reset is enough here: AttrWrite sends index and data, which brings the flip-flop
        // back to the index state.
        if (g.attribute) ResetAttrFlipFlop();
        for (uint32_t i = 0; i < n; ++i) {
            if (g.attribute) AttrWrite(static_cast<uint8_t>(CH() + i), MEMORY_ReadByte(table + i));
            else OutIndexed(g.port, static_cast<uint8_t>(CH() + i), MEMORY_ReadByte(table + i));
        }
        break;
    }
    case 0xF4:
    case 0xF5: {
        const uint32_t table = EsPhys(BX());
        // CX counts four-byte entries: group word, index byte, value byte. F4h fills in the value
        // and leaves entries of unknown groups untouched; F5h writes the value out.
        for (uint32_t e = 0; e < CX(); ++e) {
            const uint32_t entry = table + e * 4;
            const RegisterGroup eg = Group(MEMORY_ReadWord(entry));
            const uint8_t index = MEMORY_ReadByte(entry + 2);
            if (function == 0xF4) {
                if (eg.port) MEMORY_WriteByte(entry + 3, ReadRegister(eg, index));
            } else {
                WriteRegister(eg, index, MEMORY_ReadByte(entry + 3));
            }
        }
        break;
    }
    case 0xFA:
        SetES(0xC000);
        SetBX(0x0030);
        break;
    default: break;
    }
}

void INT10_FunctionalityInfo(uint32_t record) {
    const VideoModeEntry& m = Mode();
    // Cleared first, so that fields not filled below read as zero.
    for (uint32_t i = 0; i < 64; ++i) MEMORY_WriteByte(record + i, 0);
    MEMORY_WriteDword(record + 0x00, INT10_State.staticFunctionality);
    // Thirty bytes from 449h run to 466h, that is from the mode byte through the colour select
    // copy.
    for (uint32_t i = 0; i < 30; ++i) MEMORY_WriteByte(record + 0x04 + i, MEMORY_ReadByte(bda::MODE + i));
    MEMORY_WriteByte(record + 0x22, Rows());
    MEMORY_WriteByte(record + 0x23, BDA_Byte(bda::CHAR_HEIGHT));
    MEMORY_WriteByte(record + 0x24, BDA_Byte(bda::CHAR_HEIGHT + 1));
    MEMORY_WriteByte(record + 0x25, ActiveDisplayCode());
    // The colour switch below leaves 0 for kinds it does not list, such as the linear modes.
    uint16_t colours = 0;
    switch (m.kind) {
    case VMK_CGA_2COLOR: colours = 2; break;
    case VMK_CGA_4COLOR: colours = 4; break;
    case VMK_EGA_PLANAR: colours = m.mode == 0x0F || m.mode == 0x11 ? 2 : 16; break;
    case VMK_VGA_256: colours = 256; break;
    case VMK_TEXT: colours = m.mode == 0x07 ? 1 : 16; break;
    default: break;
    }
    MEMORY_WriteWord(record + 0x27, colours);
    MEMORY_WriteByte(record + 0x29, static_cast<uint8_t>(m.pages));
    uint8_t lines = 0;
    switch (m.height) {
    case 350: lines = 1; break;
    case 400: lines = 2; break;
    case 480: lines = 3; break;
    default: break;
    }
    MEMORY_WriteByte(record + 0x2A, lines);
    MEMORY_WriteByte(record + 0x2D, m.kind == VMK_TEXT ? 0x21 : 0x01);
    MEMORY_WriteByte(record + 0x31, 3);
}
