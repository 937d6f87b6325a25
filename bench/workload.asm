; The CPU benchmark workload: a boot sector, so the same file runs on the benchmark program (at
; 0000:7C00) and boots from a floppy image on any PC emulator.
;
; An outer loop of OUTER passes; each pass runs INNER iterations of an inner loop of register ALU
; ops, loads and stores through several addressing modes (index + disp16, base + index,
; base + index + disp8, BP-based, direct), a CALL/RET with a MUL and a read-modify-write,
; and two conditional branches, then one REP MOVSW of MOVE_WORDS words and a DIV. Every branch
; depends on a loop counter only, so the instruction count does not depend on memory contents.
; At the end it writes "Shutdown" to port 8900h (the port that makes some emulators exit; an
; unclaimed port elsewhere, so the write is ignored), then CLI; HLT.
;
; Instruction count, with a REP instruction counted as one per element (the tally next to each
; block below):
;   10 set-up + OUTER x (12 + MOVE_WORDS + 21 x INNER + INNER / 4) + 13 at the end
; With the defaults (OUTER 15000, INNER 1000, MOVE_WORDS 1024): 334,290,023 instructions.
; The count is also stored as a dword at offset 506, just before the boot signature, so that
; scripts and tests read it from the file itself.
;
; Build: nasm -f bin -i bench/ [-DOUTER=n] [-DINNER=n] -o workload.bin workload.asm
; (OUTER 1..65535, INNER 1..65535; small values make a short variant for tests.)

        bits 16
        org 0x7c00

%include "boot_sector.inc"

%ifndef OUTER
%define OUTER 15000
%endif
%ifndef INNER
%define INNER 1000
%endif

MOVE_WORDS      equ 1024
BUF             equ 0x8000          ; stores through BX; also the copy source
BP_BUF          equ 0x8200          ; byte stores through BP (stack segment, base 0 here)
TABLE           equ 0x8400          ; loads through DI + disp16
COPY            equ 0x9000          ; REP MOVSW destination, 2 KB
passes          equ 0x9800          ; outer loop counter, in memory
sum             equ 0x9802          ; DIV remainders
hits            equ 0x9804          ; counts every fourth inner iteration

start:
        BOOT_START
        mov bp, BP_BUF
        xor si, si
        mov word [passes], OUTER
        mov word [hits], 0
%assign SETUP 10

outer:
        mov cx, INNER
        mov bx, BUF
inner:
        mov ax, cx
        and ax, 0x00fe
        mov di, ax
        mov dx, [di+TABLE]          ; index + disp16
        add dx, cx
        mov [bx+di], dx             ; base + index
        xor si, dx
        and si, 0x007e
        add ax, [bx+si+2]           ; base + index + disp8
        mov [bp+di], al             ; BP-based, byte
        sub dx, ax
        call mix                    ; 1 + the 5 of mix
        test cl, 3
        jnz .skip                   ; taken three times in four
        inc word [hits]             ; direct address; runs INNER / 4 times per pass
.skip:
        dec cx
        jnz inner
%assign PER_ITERATION 21            ; 11 + 6 (call, mix) + 2 (test, jnz) + 2 (dec, jnz)

        mov si, BUF
        mov di, COPY
        mov cx, MOVE_WORDS
        rep movsw                   ; MOVE_WORDS elements
        mov ax, [passes]
        xor dx, dx
        mov cx, 7
        div cx
        add [sum], dx
        dec word [passes]
        jnz outer
%assign PER_PASS_FIXED 12           ; 2 before the inner loop, 3 + 7 after it

        BOOT_FINISH
%assign FINISH 13

mix:
        mov ax, dx
        mul si                      ; DX:AX = AX * SI
        add [bx+2], ax              ; read-modify-write
        shr dx, 1
        ret

%assign TOTAL SETUP + OUTER * (PER_PASS_FIXED + MOVE_WORDS + PER_ITERATION * INNER + INNER / 4) + FINISH

        BOOT_TAIL TOTAL
