// The mouse cursor: an attribute change of one character cell in text modes, a 16 x 16 masked
// sprite in graphics modes, drawn and removed through the video BIOS with the covered screen kept
// so that removal puts back exactly what was there. Drawing in a planar mode changes graphics
// controller and sequencer registers; the program's values are put back afterwards.
#include "bios/bios_data.h"
#include "bios/mouse_internal.h"
#include "chipset/ports.h"
#include "machine/runloop.h"
#include "video/bios/int10.h"

namespace {

constexpr uint16_t kDefaultScreenMask[16] = {
    0x3FFF, 0x1FFF, 0x0FFF, 0x07FF, 0x03FF, 0x01FF, 0x00FF, 0x007F,
    0x003F, 0x001F, 0x01FF, 0x00FF, 0x30FF, 0xF87F, 0xF87F, 0xFCFF};
constexpr uint16_t kDefaultCursorMask[16] = {
    0x0000, 0x4000, 0x6000, 0x7000, 0x7800, 0x7C00, 0x7E00, 0x7F00,
    0x7F80, 0x7C00, 0x6C00, 0x4600, 0x0600, 0x0300, 0x0300, 0x0000};

constexpr uint32_t GC_INDEX = 0x3CE, GC_DATA = 0x3CF, SEQ_INDEX = 0x3C4, SEQ_DATA = 0x3C5;

bool TextMode() { return INT10_ActiveMode && INT10_ActiveMode->kind == VMK_TEXT; }

void SaveVgaRegisters() {
    uint8_t* saved = mouse.cursor.saved_vga;
    if (machine_kind == MK_VGA) {
        for (uint8_t i = 0; i < 9; ++i) {
            IO_WriteByte(GC_INDEX, i);
            saved[i] = IO_ReadByte(GC_DATA);
        }
        // Plain writes: no data rotation or logical operation, write mode 0.
        IO_WriteByte(GC_INDEX, 3);
        IO_WriteByte(GC_DATA, 0);
        IO_WriteByte(GC_INDEX, 5);
        IO_WriteByte(GC_DATA, saved[5] & 0xF0);
        saved[9] = IO_ReadByte(SEQ_INDEX);
        IO_WriteByte(SEQ_INDEX, 2);
        saved[10] = IO_ReadByte(SEQ_DATA);
    }
    if (machine_kind == MK_VGA || machine_kind == MK_EGA) {
        IO_WriteByte(SEQ_INDEX, 2);
        IO_WriteByte(SEQ_DATA, 0x0F);
    }
}

// The EGA's registers cannot be read back, so there the map mask stays at all planes.
void RestoreVgaRegisters() {
    if (machine_kind != MK_VGA) return;
    const uint8_t* saved = mouse.cursor.saved_vga;
    for (uint8_t i = 0; i < 9; ++i) {
        IO_WriteByte(GC_INDEX, i);
        IO_WriteByte(GC_DATA, saved[i]);
    }
    IO_WriteByte(SEQ_INDEX, 2);
    IO_WriteByte(SEQ_DATA, saved[10]);
    IO_WriteByte(SEQ_INDEX, saved[9]);
}

struct ClippedArea {
    int x1, y1, x2, y2;
    int top_cut, left_cut;
};

ClippedArea Clip(int x1, int y1) {
    ClippedArea a{x1, y1, x1 + 15, y1 + 15, 0, 0};
    if (a.y1 < 0) {
        a.top_cut = -a.y1;
        a.y1 = 0;
    }
    if (a.y2 > mouse.cursor.clip_y) a.y2 = mouse.cursor.clip_y;
    if (a.x1 < 0) {
        a.left_cut = -a.x1;
        a.x1 = 0;
    }
    if (a.x2 > mouse.cursor.clip_x) a.x2 = mouse.cursor.clip_x;
    return a;
}

// The cell under the cursor, when it lies within the mode's columns and rows: a range set
// beyond the screen must not put the cursor into the next page.
bool TextCell(int column, int row) {
    return column >= 0 && row >= 0 && column < BDA_Word(bda::COLUMNS) && row <= BDA_Byte(bda::ROWS);
}

void RemoveTextCursor() {
    MouseCursorState& c = mouse.cursor;
    if (mouse.hidden || mouse.inhibit || !c.background) return;
    c.background = false;
    if (!TextCell(c.background_x, c.background_y)) return;
    INT10_PutCellAt(static_cast<uint8_t>(c.background_x), static_cast<uint8_t>(c.background_y),
                    BDA_Byte(bda::ACTIVE_PAGE), c.background_data[0], c.background_data[1], true);
}

void DrawTextCursor() {
    RemoveTextCursor();
    MouseCursorState& c = mouse.cursor;
    const int column = static_cast<uint16_t>(MOUSE_X()) >> 3;
    const int row = static_cast<uint16_t>(MOUSE_Y()) >> 3;
    if (!TextCell(column, row)) return;
    const uint8_t page = BDA_Byte(bda::ACTIVE_PAGE);
    const uint16_t cell = INT10_FetchCellAt(static_cast<uint8_t>(column), static_cast<uint8_t>(row), page);
    c.background_data[0] = static_cast<uint8_t>(cell);
    c.background_data[1] = static_cast<uint8_t>(cell >> 8);
    c.background_x = column;
    c.background_y = row;
    c.background = true;
    const uint16_t shown = static_cast<uint16_t>((cell & c.text_and) ^ c.text_xor);
    INT10_PutCellAt(static_cast<uint8_t>(column), static_cast<uint8_t>(row), page, static_cast<uint8_t>(shown),
                    static_cast<uint8_t>(shown >> 8), true);
}

void RemoveGraphicsCursor() {
    MouseCursorState& c = mouse.cursor;
    if (mouse.hidden || mouse.inhibit) return;
    SaveVgaRegisters();
    if (c.background) {
        const ClippedArea a = Clip(c.background_x, c.background_y);
        for (int y = a.y1; y <= a.y2; ++y)
            for (int x = a.x1; x <= a.x2; ++x)
                INT10_PlotPixel(static_cast<uint16_t>(x), static_cast<uint16_t>(y), mouse.page,
                                c.background_data[(y - a.y1 + a.top_cut) * 16 + (x - a.x1 + a.left_cut)]);
        c.background = false;
    }
    RestoreVgaRegisters();
}

void DrawGraphicsCursor() {
    MouseCursorState& c = mouse.cursor;
    if (mouse.page != BDA_Byte(bda::ACTIVE_PAGE)) return;
    const int width = static_cast<int>(INT10_ActiveMode->width);
    c.clip_x = static_cast<int16_t>(width - 1);
    c.clip_y = static_cast<int16_t>(INT10_ActiveMode->height - 1);
    int ratio = width ? 640 / width : 640;
    if (ratio == 0) ratio = 1;
    RemoveGraphicsCursor();
    SaveVgaRegisters();
    const int x1 = static_cast<uint16_t>(MOUSE_X()) / ratio - c.hot_x;
    const int y1 = MOUSE_Y() - c.hot_y;
    const ClippedArea a = Clip(x1, y1);
    for (int y = a.y1; y <= a.y2; ++y)
        for (int x = a.x1; x <= a.x2; ++x)
            INT10_SamplePixel(static_cast<uint16_t>(x), static_cast<uint16_t>(y), mouse.page,
                              c.background_data[(y - a.y1 + a.top_cut) * 16 + (x - a.x1 + a.left_cut)]);
    c.background = true;
    c.background_x = x1;
    c.background_y = y1;
    const uint16_t* screen = c.user_masks ? c.user_screen_mask : kDefaultScreenMask;
    const uint16_t* cursor = c.user_masks ? c.user_cursor_mask : kDefaultCursorMask;
    for (int y = a.y1; y <= a.y2; ++y) {
        const int row = y - a.y1 + a.top_cut;
        uint16_t sm = static_cast<uint16_t>(screen[row] << a.left_cut);
        uint16_t cm = static_cast<uint16_t>(cursor[row] << a.left_cut);
        for (int x = a.x1; x <= a.x2; ++x) {
            uint8_t pixel = sm & 0x8000 ? c.background_data[row * 16 + (x - a.x1 + a.left_cut)] : 0;
            if (cm & 0x8000) pixel ^= 0x0F;
            INT10_PlotPixel(static_cast<uint16_t>(x), static_cast<uint16_t>(y), mouse.page, pixel);
            sm = static_cast<uint16_t>(sm << 1);
            cm = static_cast<uint16_t>(cm << 1);
        }
    }
    RestoreVgaRegisters();
}

}  // namespace

void MOUSE_DrawCursor() {
    // Disabled by INT 33h 1Fh, the cursor stays off until 20h, whatever the hide counter says.
    if (mouse.hidden || mouse.inhibit || !mouse.enabled || !INT10_ActiveMode) return;
    if (TextMode()) DrawTextCursor();
    else DrawGraphicsCursor();
}

void MOUSE_RemoveCursor() {
    if (!INT10_ActiveMode) return;
    if (TextMode()) RemoveTextCursor();
    else RemoveGraphicsCursor();
}
