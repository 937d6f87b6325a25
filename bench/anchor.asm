; The per-instruction cost workload: a boot sector like workload.asm, with a heavier and more
; varied loop body, for counting host instructions per guest instruction (bench/callgrind.sh).
;
; Each of PASSES iterations runs register ALU ops, loads and stores in five addressing modes
; (direct, index + disp16, base + index, base + index + disp8, BP + disp8), a CALL/RET around
; a MUL and a DIV, a LOOP over LODSB, a REP MOVSW of MOVE_WORDS words and a segment load. No
; branch depends on memory contents, so the count is fixed.
;
; Instruction count, a REP instruction counted as one per element:
;   SETUP + PASSES x (PER_PASS + MOVE_WORDS) + FINISH
; stored as a dword at offset 506, like workload.asm's.
;
; Build: nasm -f bin -i bench/ [-DPASSES=n] -o anchor.bin anchor.asm   (PASSES 1..65535)

        bits 16
        org 0x7c00

%include "boot_sector.inc"

%ifndef PASSES
%define PASSES 60000
%endif

MOVE_WORDS      equ 16
LODS_BYTES      equ 4
BUF             equ 0x8000
TABLE           equ 0x8400
COPY            equ 0x9000
STACK_BYTES     equ 0x8800          ; BP-based stores
counter         equ 0x9800

start:
        BOOT_START
        mov bp, STACK_BYTES
        mov bx, BUF
        mov cx, PASSES
%assign SETUP 9

pass:
        mov ax, cx
        and ax, 0x003e
        mov di, ax
        mov si, ax
        mov dx, [di+TABLE]          ; index + disp16
        add dx, cx
        mov [bx+si], dx             ; base + index
        xor dx, [bx+di+4]           ; base + index + disp8
        mov [bp+6], dl              ; BP + disp8, byte
        add [counter], dx           ; direct, read-modify-write
        or ax, 1
        shl dx, 1
        sub ax, dx
        cmp ax, 0x1234
        adc dx, 0
        not ax
        neg dx
        inc ax
        dec dx
        test ax, dx
        movzx ax, dl
        lea si, [bx+di+2]
        mov al, [si]
        add al, ah
        mov [bx+di+8], ax
%assign BODY 25
        call mix                    ; 1 + the MIX of mix
        push cx
        mov si, BUF
        mov cx, LODS_BYTES
.sum:   lodsb
        add dl, al
        loop .sum
        mov si, BUF
        mov di, COPY
        mov cx, MOVE_WORDS
        rep movsw                   ; MOVE_WORDS elements
        pop cx
        push ds
        pop es                      ; the segment load
%assign TAIL 3 + 3 * LODS_BYTES + 3 + 3
        dec cx
        jnz pass
%assign PER_PASS BODY + 1 + TAIL + 2

        BOOT_FINISH
%assign FINISH 13

mix:
        mov ax, dx
        mul si                      ; DX:AX = AX * SI
        add [bx+2], ax
        mov ax, dx
        xor dx, dx
        mov di, 7
        div di
        shr ax, 1
        ret
%assign MIX 9
%assign PER_PASS PER_PASS + MIX

%assign TOTAL SETUP + PASSES * (PER_PASS + MOVE_WORDS) + FINISH

        BOOT_TAIL TOTAL
