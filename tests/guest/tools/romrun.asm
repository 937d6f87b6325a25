; A 64 KB ROM for the ROM runner, loaded at F0000h. From the reset vector it prints a line on
; port E9h, posts codes on ports 80h and 190h, checks that its own pages ignore writes, then
; waits with HLT and interrupts on until its timer interrupt handler posts a last code and halts
; with interrupts off. Further entry points: 0000h spins for ever (an instruction limit stops
; it), 0100h runs an encoding the emulation ends on, 0200h posts the byte found at 0000:0000
; after writing 5Ah at FFFF:0010 (5Ah with A20 off, 00h with it on), 0300h enters protected
; mode with an empty interrupt table and raises an exception, which ends in a triple fault.
        bits 16
        org  0

spin:   jmp  spin

        times 0x100 - ($ - $$) db 0
        db   0xFE, 0xD0          ; FE /2 with a register operand

        times 0x200 - ($ - $$) db 0
a20:    mov  ax, 0xFFFF
        mov  es, ax
        mov  byte [es:0x10], 0x5A
        xor  ax, ax
        mov  ds, ax
        mov  al, [0]
        out  0x80, al
        cli
        hlt

        times 0x300 - ($ - $$) db 0
triple: cli
        lidt [cs:no_idt]
        mov  eax, cr0
        or   al, 1
        mov  cr0, eax
        ud2                       ; #UD, then #GP for the missing gate, then a double fault
no_idt: dw 0
        dd 0

main:   cli
        xor  ax, ax
        mov  ss, ax
        mov  sp, 0x7000
        mov  si, banner
        call print
        mov  al, 0x11
        out  0x80, al
        mov  ax, 0xF000
        mov  ds, ax
        mov  byte [pattern], 0x55
        cmp  byte [pattern], 0xA5
        mov  al, 0x22
        je   .rom_ok
        mov  al, 0xE1             ; the write reached the ROM
.rom_ok:
        out  0x80, al
        mov  dx, 0x190
        mov  al, 0x33
        out  dx, al
        xor  ax, ax
        mov  ds, ax
        mov  word [8 * 4], tick
        mov  word [8 * 4 + 2], 0xF000
        mov  al, 0x34             ; counter 0, rate generator, count 1000
        out  0x43, al
        mov  ax, 1000
        out  0x40, al
        mov  al, ah
        out  0x40, al
        in   al, 0x21
        and  al, 0xFE
        out  0x21, al
        sti
        hlt                       ; interrupts on: the run goes on
        mov  al, 0xE2             ; the handler never returns
        out  0x80, al
        cli
        hlt

tick:   mov  al, 0x20
        out  0x20, al
        mov  al, 0x44
        out  0x80, al
        mov  si, ticked
        call print
        cli
        hlt

print:  cs lodsb
        test al, al
        jz   .done
        out  0xE9, al
        jmp  print
.done:  ret

banner: db   "Velmor ROM", 10, 0
ticked: db   "tick", 10, 0
pattern: db  0xA5

        times 0xFFF0 - ($ - $$) db 0
reset:  jmp  0xF000:main
        times 0x10000 - ($ - $$) db 0
