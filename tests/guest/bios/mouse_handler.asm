; Resets the mouse driver and installs an event handler for every event type (mask 7Fh); each
; call of the handler appends AX, BX, CX, DX, SI and DI (six words) to the log at 0000:0600, the
; end of the log kept at 0000:05FE. Entered with a far call at 0000:7C00; returns far.
%include "bios/event_log.inc"
        bits 16
        org  0x7c00
        log_start
        int  0x33
        mov  [0x5fc], ax
        push cs
        pop  es
        mov  dx, handler
        mov  cx, 0x7f
        mov  ax, 0x0c
        int  0x33
        retf

handler:
        log_entry 12, full
        pop  ax
        mov  [bx], ax
        pop  ax
        mov  [bx + 2], ax
        mov  [bx + 4], cx
        mov  [bx + 6], dx
        mov  [bx + 8], si
        mov  [bx + 10], di
        add  bx, 12
        mov  [0x5fe], bx
        pop  ds
        retf
full:   pop  ax
        pop  bx
        pop  ds
        retf
