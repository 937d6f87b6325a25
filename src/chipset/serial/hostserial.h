// Host serial ports under /dev through the Linux terminal interface, for the direct serial
// back-end. The port is non-blocking and only polled. Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <termios.h>

struct HOSTSERIAL_Port {
    int fd = -1;
    termios saved{};          // settings found at open, restored at close
    uint8_t mark_state = 0;   // progress through a parity-marking sequence (FFh 00h c)
};

// Opens "/dev/" + name. Refused: names longer than 240 characters, names that could leave /dev
// (".." anywhere, a leading "/", any "/" except in "pts/N"), and anything that is not a terminal
// character device. The last error is kept for HOSTSERIAL_ErrorText.
bool HOSTSERIAL_Open(const char* name, HOSTSERIAL_Port*& out);
void HOSTSERIAL_Close(HOSTSERIAL_Port* port);
void HOSTSERIAL_ErrorText(char* buffer, size_t size);   // size 50 or more

// CTS, DSR, RI, CD in bits 4-7. A terminal without modem lines (a pseudo-terminal) reports a
// live null-modem peer: CTS, DSR and CD on, RI off.
uint8_t HOSTSERIAL_ModemLines(HOSTSERIAL_Port* port);
bool HOSTSERIAL_SendByte(HOSTSERIAL_Port* port, uint8_t value);
// 0 when nothing is waiting, else 10000h | error bits (LSR form) << 8 | byte.
uint32_t HOSTSERIAL_ReceiveByte(HOSTSERIAL_Port* port);
// parity 'n', 'o', 'e', 'm' or 's'; stop code 1 (one), 0 (one and a half) or 2; data bits 5-8;
// baud 110..115200 of the standard rates. Anything else fails and leaves the port unchanged.
bool HOSTSERIAL_SetLine(HOSTSERIAL_Port* port, uint32_t baud, char parity, unsigned stop_code,
                        unsigned data_bits);
// The control flags SetLine applies for a line; false for a combination it refuses.
bool HOSTSERIAL_ControlFlags(char parity, unsigned stop_code, unsigned data_bits, tcflag_t& flags);
void HOSTSERIAL_SetBreak(HOSTSERIAL_Port* port, bool on);   // no effect on a pseudo-terminal
void HOSTSERIAL_SetDTR(HOSTSERIAL_Port* port, bool on);     // ignored where there is no line
void HOSTSERIAL_SetRTS(HOSTSERIAL_Port* port, bool on);
