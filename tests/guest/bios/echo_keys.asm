; Reads keys with INT 16h until Enter and echoes each with INT 10h 0Eh; the key words are kept at
; 0000:0600 and the end of the list at 0000:05FE. Entered with a far call at 0000:7C00; returns far.
        bits 16
        org  0x7c00
        xor  ax, ax
        mov  ds, ax
        mov  di, 0x600
next:   mov  ah, 0x00
        int  0x16
        mov  [di], ax
        add  di, 2
        mov  [0x5fe], di
        push ax
        mov  ah, 0x0e
        xor  bx, bx
        int  0x10
        pop  ax
        cmp  al, 0x0d
        jne  next
        retf
