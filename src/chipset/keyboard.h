// The PC keyboard controller and keyboard as the guest sees them: port 60h (data), 61h (system
// control port B: speaker and timer gate bits) and 64h (status, controller commands). Key events
// become scan-code set 1 bytes in a 32-byte queue, handed to the guest one at a time through the
// output latch with IRQ 1 (IRQ 6 on the PCjr). Emulation thread only; the mapper and the front
// end call in from the host event poll between CPU slices.
#pragma once
#include <cstdint>
class Section;

// Key codes from the mapper, named after the mapper's key names.
enum KeyboardKey : uint8_t {
    KBD_NONE = 0,
    KBD_1, KBD_2, KBD_3, KBD_4, KBD_5, KBD_6, KBD_7, KBD_8, KBD_9, KBD_0,
    KBD_q, KBD_w, KBD_e, KBD_r, KBD_t, KBD_y, KBD_u, KBD_i, KBD_o, KBD_p,
    KBD_a, KBD_s, KBD_d, KBD_f, KBD_g, KBD_h, KBD_j, KBD_k, KBD_l,
    KBD_z, KBD_x, KBD_c, KBD_v, KBD_b, KBD_n, KBD_m,
    KBD_f1, KBD_f2, KBD_f3, KBD_f4, KBD_f5, KBD_f6, KBD_f7, KBD_f8, KBD_f9, KBD_f10, KBD_f11,
    KBD_f12,
    KBD_esc, KBD_tab, KBD_bspace, KBD_enter, KBD_space,
    KBD_lalt, KBD_ralt, KBD_lctrl, KBD_rctrl, KBD_lshift, KBD_rshift,
    KBD_capslock, KBD_scrolllock, KBD_numlock,
    KBD_grave, KBD_minus, KBD_equals, KBD_backslash, KBD_lbracket, KBD_rbracket,
    KBD_semicolon, KBD_quote, KBD_period, KBD_comma, KBD_slash, KBD_lessthan,
    KBD_printscreen, KBD_pause,
    KBD_insert, KBD_home, KBD_pageup, KBD_delete, KBD_end, KBD_pagedown,
    KBD_left, KBD_up, KBD_down, KBD_right,
    KBD_kp_1, KBD_kp_2, KBD_kp_3, KBD_kp_4, KBD_kp_5, KBD_kp_6, KBD_kp_7, KBD_kp_8, KBD_kp_9,
    KBD_kp_0, KBD_kp_divide, KBD_kp_multiply, KBD_kp_minus, KBD_kp_plus, KBD_kp_enter,
    KBD_kp_period,
    KBD_LAST = KBD_kp_period,   // 102
};

void KEYBOARD_Create(Section* sec);   // installs the ports and the repeat tick; no teardown
// The controller and the keyboard as KEYBOARD_Create leaves them: no command awaiting its data
// byte (so a pending D1h no longer sets the output port), queue and latch empty, no repeat,
// port 61h 0. A20 is the memory module's. The conformance runner calls it before every case.
void KEYBOARD_Reset();
void KEYBOARD_KeyEvent(KeyboardKey key, bool pressed);
void KEYBOARD_FlushBuffer();          // empties the queue; the latch keeps its byte
