; Resets the mouse driver and installs an event handler for every event type (mask 7Fh); each
; call of the handler appends AX, BX, CX, DX, SI and DI (six words) to the log at 0000:0600, the
; end of the log kept at 0000:05FE. Entered with a far call at 0000:7C00; returns far.
        bits 16
        org  0x7c00
        xor  ax, ax
        mov  ds, ax
        mov  word [0x5fe], 0x600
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
        push ds
        push bx
        push ax
        xor  ax, ax
        mov  ds, ax
        mov  bx, [0x5fe]
        cmp  bx, 0x600 + 12 * 64
        jae  full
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
