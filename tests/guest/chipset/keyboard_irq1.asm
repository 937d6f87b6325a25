; An INT 9 handler takes each scan code from port 60h until four have come. Results: the count
; at 0:0500, the bytes from 0:0510.
        bits 16
        org  0x7c00
count   equ  0x500
buffer  equ  0x510
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        mov  word [9*4], irq1
        mov  word [9*4+2], 0
        mov  word [count], 0
        sti
idle:   hlt
        cmp  word [count], 4
        jb   idle
        cli
        hlt
irq1:   push ax
        push bx
        in   al, 0x60
        mov  bx, [count]
        mov  [buffer+bx], al
        inc  word [count]
        mov  al, 0x20
        out  0x20, al
        pop  bx
        pop  ax
        iret
