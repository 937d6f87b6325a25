; Prints through the video BIOS in the start-up mode 3: the cursor off (AH=01h), "Velmor INT 10h"
; at the top left with AH=0Eh, then with AH=13h AL=01h "string 13h" at row 2, column 10, in
; attribute 1Eh (yellow on blue) and "AB" with its own attributes (AL=03h: 4Fh, 2Ah) at row 4,
; column 0; then halts with interrupts off.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  ah, 0x01
        mov  cx, 0x2000
        int  0x10
        mov  si, first
tty:    lodsb
        test al, al
        jz   strings
        mov  ah, 0x0e
        mov  bx, 0x0007
        int  0x10
        jmp  tty
strings:
        mov  ax, 0x1301
        mov  bx, 0x001e
        mov  cx, second_end - second
        mov  dx, 0x020a
        mov  bp, second
        int  0x10
        mov  ax, 0x1303
        xor  bx, bx
        mov  cx, 2
        mov  dx, 0x0400
        mov  bp, third
        int  0x10
done:   cli
        hlt
        jmp  done
first   db   "Velmor INT 10h", 0
second  db   "string 13h"
second_end:
third   db   "A", 0x4f, "B", 0x2a
