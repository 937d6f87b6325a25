; A .COM program for the Disney Sound Source on LPT1 (378h): 7000 samples of a 1 kHz square
; wave (four high, three low), each written to the data port and latched with a falling edge of
; control bit 3, waiting while the status port's bit 6 says the FIFO is full. About 1 s at the
; device's 7000 Hz.
        org  100h
        mov  dx, 37Ah
        mov  al, 08h
        out  dx, al
        mov  cx, 7000
        xor  bl, bl             ; position in the 7-sample period
.next:  mov  dx, 379h
.full:  in   al, dx
        test al, 40h
        jnz  .full
        mov  al, 0C0h
        cmp  bl, 4
        jb   .out
        mov  al, 40h
.out:   mov  dx, 378h
        out  dx, al
        mov  dx, 37Ah
        mov  al, 00h
        out  dx, al
        mov  al, 08h
        out  dx, al
        inc  bl
        cmp  bl, 7
        jb   .more
        xor  bl, bl
.more:  loop .next
        mov  ax, 4C00h
        int  21h
