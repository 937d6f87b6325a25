; The periodic interrupt of the clock through the slave controller: the handler acknowledges
; register 0Ch and both controllers; after ten interrupts the periodic interrupt is switched off.
; Results: the count at 0:0500, the last register 0Ch value at 0:0502.
        bits 16
        org  0x7c00
count   equ  0x500
flags   equ  0x502
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        mov  word [0x70*4], irq8
        mov  word [0x70*4+2], 0
        mov  word [count], 0
        mov  al, 0x0b
        out  0x70, al
        mov  al, 0x42            ; periodic interrupt on, BCD, 24-hour
        out  0x71, al
        sti
idle:   hlt
        cmp  word [count], 10
        jb   idle
        cli
        mov  al, 0x0b
        out  0x70, al
        mov  al, 0x02
        out  0x71, al
        hlt
irq8:   push ax
        mov  al, 0x0c
        out  0x70, al
        in   al, 0x71
        mov  [flags], al
        inc  word [count]
        mov  al, 0x20
        out  0xa0, al
        out  0x20, al
        pop  ax
        iret
