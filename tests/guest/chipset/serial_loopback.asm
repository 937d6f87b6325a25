; COM1 in loopback with its FIFO: the guest sends three bytes and its IRQ 4 handler takes each
; one that comes back (received data or receive timeout). Results: the count at 0:0500, the
; bytes from 0:0510, the last IIR seen at 0:0502.
        bits 16
        org  0x7c00
count   equ  0x500
iir     equ  0x502
buffer  equ  0x510
com1    equ  0x3f8
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        mov  word [0x0c*4], irq4
        mov  word [0x0c*4+2], 0
        mov  word [count], 0
        mov  dx, com1+2
        mov  al, 0x07            ; FIFO on and emptied, trigger level 1
        out  dx, al
        mov  dx, com1+4
        mov  al, 0x18            ; loopback, OUT2 lets the interrupt out
        out  dx, al
        mov  dx, com1+1
        mov  al, 0x01            ; received-data interrupt
        out  dx, al
        mov  dx, com1
        mov  al, 'V'
        out  dx, al
        mov  al, 'L'
        out  dx, al
        mov  al, 'M'
        out  dx, al
        sti
idle:   hlt
        cmp  word [count], 3
        jb   idle
        cli
        hlt
irq4:   push ax
        push bx
        push dx
        mov  dx, com1+2
        in   al, dx
        mov  [iir], al
        mov  dx, com1+5
.next:  in   al, dx
        test al, 0x01
        jz   .done
        mov  dx, com1
        in   al, dx
        mov  bx, [count]
        mov  [buffer+bx], al
        inc  word [count]
        mov  dx, com1+5
        jmp  .next
.done:  mov  al, 0x20
        out  0x20, al
        pop  dx
        pop  bx
        pop  ax
        iret
