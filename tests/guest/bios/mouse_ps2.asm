; Drives the PS/2 pointing device through INT 15h C2h: sets a callback (C207h) and enables the
; device (C200h, BH=1); the carry of each call goes to 0000:05FA and 0000:05FC. Each packet the
; callback gets appends status, xd and yd (three words) to the log at 0000:0600, the end of the
; log kept at 0000:05FE. Entered with a far call at 0000:7C00; returns far.
%include "bios/event_log.inc"
        bits 16
        org  0x7c00
        log_start
        push cs
        pop  es
        mov  bx, callback
        mov  ax, 0xc207
        int  0x15
        sbb  ax, ax
        mov  [0x5fa], ax
        mov  bh, 1
        mov  ax, 0xc200
        int  0x15
        sbb  ax, ax
        mov  [0x5fc], ax
        retf

; Far called with, above the return address: a zero word, yd, xd and the status.
callback:
        push bp
        mov  bp, sp
        log_entry 6, done
        mov  ax, [bp + 12]
        mov  [bx], ax
        mov  ax, [bp + 10]
        mov  [bx + 2], ax
        mov  ax, [bp + 8]
        mov  [bx + 4], ax
        add  bx, 6
        mov  [0x5fe], bx
done:   pop  ax
        pop  bx
        pop  ds
        pop  bp
        retf
