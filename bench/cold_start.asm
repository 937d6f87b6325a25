; Cold start: a flat binary for velmor-bench whose code is 64 KB of straight-line instructions,
; each run once, so a translating core translates all of it and reuses none. It starts at
; 0000:7C00, jumps to 0800:0000 where the 64 KB segment begins, and ends in CLI; HLT.
;
; Instruction count: 6 at the start + BLOCKS x 8 + 2 = 30,808 with 3850 blocks.
;
; Build: nasm -f bin -o cold_start.bin cold_start.asm

        bits 16
        org 0x7c00

BLOCKS  equ 3850                    ; 17 bytes each: 65,450 bytes of code

        cli
        xor ax, ax
        mov ds, ax
        lss sp, [stack]             ; SS:SP in one instruction (MOV SS would shield the next one)
        xor si, si
        jmp 0x0800:0
stack:  dw 0x7c00, 0

        times 0x400 - ($ - $$) db 0 ; linear 8000h
%rep BLOCKS
        add ax, bx
        xor cx, ax
        mov dx, [si+4]
        inc si
        and si, 0x3e
        sub bx, dx
        shl di, 1
        adc di, cx
%endrep
        cli
        hlt
