; A COM child: prints its command tail and the name field of its first FCB, then ends with 21h.
        bits 16
        org  0x100
        mov  ah, 0x40                ; the tail's text, as long as its length byte says
        mov  bx, 1
        xor  ch, ch
        mov  cl, [0x80]
        mov  dx, 0x81
        int  0x21
        mov  ah, 0x09
        mov  dx, sep
        int  0x21
        mov  ah, 0x40                ; FCB 1: drive byte and 11 name bytes, as letters
        mov  bx, 1
        mov  cx, 11
        mov  dx, 0x5d
        int  0x21
        mov  ax, 0x4c21
        int  0x21
sep:    db   "|$"
