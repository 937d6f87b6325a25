// Shared by the mouse driver's source files: the driver state and the cursor drawing.
#pragma once
#include <cstdint>

struct MouseEvent {
    uint8_t type;      // one bit: 01h moved, 02h/04h left, 08h/10h right, 20h/40h middle pressed/released
    uint8_t buttons;   // held when it was queued
};

inline constexpr uint8_t MOUSE_EV_MOVED = 0x01;
inline constexpr unsigned MOUSE_QUEUE_SIZE = 32;

struct MouseCursorState {
    bool background = false;           // the screen under the cursor is saved and it is visible
    int32_t background_x = 0, background_y = 0;   // top-left cell or pixel before clipping
    uint8_t background_data[256] = {};  // graphics: 16 x 16 pixels; text: character, attribute
    bool user_masks = false;           // the masks of INT 33h 09h are current
    uint16_t user_screen_mask[16] = {}, user_cursor_mask[16] = {};
    int16_t hot_x = 0, hot_y = 0;
    int16_t clip_x = 0, clip_y = 0;
    uint16_t text_and = 0x77FF, text_xor = 0x7700;
    uint8_t saved_vga[11] = {};        // graphics controller 0-8, sequencer index, map mask
};

struct MouseState {
    uint8_t buttons = 0;
    uint16_t times_pressed[3] = {}, times_released[3] = {};
    uint16_t last_pressed_x[3] = {}, last_pressed_y[3] = {};
    uint16_t last_released_x[3] = {}, last_released_y[3] = {};
    uint16_t hidden = 0;
    float x = 0, y = 0;
    int16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    float mickey_x = 0, mickey_y = 0;
    float mickeys_per_pixel_x = 0, mickeys_per_pixel_y = 0;
    float pixels_per_mickey_x = 0, pixels_per_mickey_y = 0;
    uint16_t sensitivity_x = 0, sensitivity_y = 0, sensitivity_double = 0;
    float factor_x = 0, factor_y = 0;
    MouseEvent queue[MOUSE_QUEUE_SIZE] = {};   // newest at index 0
    uint8_t events = 0;
    uint16_t handler_segment = 0, handler_offset = 0, handler_mask = 0;
    MouseCursorState cursor;
    uint16_t update_region[4] = {};
    uint16_t double_threshold = 0;
    uint16_t language = 0;
    uint16_t cursor_type = 0;
    uint16_t saved_hidden = 0;
    uint8_t page = 0;
    bool enabled = false;
    bool inhibit = false;
    bool timer_pending = false;
    bool in_handler = false;
    uint8_t mode = 0;
    int16_t granularity = 0;
};
extern MouseState mouse;

// A float position or counter as the 16-bit value a register gets: truncated toward zero, any
// value (also infinite or NaN) gives a defined result.
uint16_t MOUSE_Truncate16(float v);
inline int16_t MOUSE_X() { return static_cast<int16_t>(MOUSE_Truncate16(mouse.x) & mouse.granularity); }
inline int16_t MOUSE_Y() { return static_cast<int16_t>(MOUSE_Truncate16(mouse.y)); }

// Cursor drawing (mouse_cursor.cpp).
void MOUSE_DrawCursor();
void MOUSE_RemoveCursor();   // the text or graphics form by the current mode's kind
