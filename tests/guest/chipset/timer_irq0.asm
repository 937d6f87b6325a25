; The guest's own IRQ 0 handler counts the ticks of a 10 ms rate generator, waiting with HLT;
; after the fifth it latches counter 0. Results at 0:0500 (ticks) and 0:0502 (count).
        bits 16
        org  0x7c00
ticks   equ  0x500
count   equ  0x502
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        mov  word [8*4], irq0
        mov  word [8*4+2], 0
        mov  word [ticks], 0
        mov  al, 0x34            ; counter 0, low then high byte, mode 2
        out  0x43, al
        mov  ax, 11932           ; 10 ms
        out  0x40, al
        mov  al, ah
        out  0x40, al
        sti
idle:   hlt
        cmp  word [ticks], 5
        jb   idle
        cli
        mov  al, 0x00            ; latch counter 0
        out  0x43, al
        in   al, 0x40
        mov  ah, al
        in   al, 0x40
        xchg al, ah
        mov  [count], ax
        hlt
irq0:   push ax
        inc  word [ticks]
        mov  al, 0x20            ; non-specific EOI
        out  0x20, al
        pop  ax
        iret
