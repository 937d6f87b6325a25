; The floating-point form of the CPU benchmark workload: a boot sector, like workload.asm, that
; runs as the same program's guest (at 0000:7C00) or boots on any PC emulator.
;
; An outer loop of OUTER passes; each pass runs INNER iterations of an inner loop of x87
; instructions over memory and the register stack (FLD, FMUL, FADD, FDIV, FSQRT, FIST, FSTP and
; the stack forms) with one DEC/JNZ, then saves and restores the whole unit (FNSAVE, FRSTOR).
; Every branch depends on a loop counter only, so the instruction count does not depend on the
; values. At the end it writes "Shutdown" to port 8900h, then CLI; HLT.
;
; Instruction count (a REP instruction counts one per element):
;   9 set-up + OUTER x (5 + 12 x INNER) + 13 at the end
; With the defaults (OUTER 3000, INNER 10000): 360,015,022 instructions. The count is stored as a
; dword at offset 506, just before the boot signature.
;
; Build: nasm -f bin -i bench/ [-DOUTER=n] [-DINNER=n] -o fpu_workload.bin fpu_workload.asm

        bits 16
        org 0x7c00

%include "boot_sector.inc"

%ifndef OUTER
%define OUTER 3000
%endif
%ifndef INNER
%define INNER 10000
%endif

SAVE_AREA       equ 0x8000          ; 94 bytes of FNSAVE image
passes          equ 0x8100
ival            equ 0x8104
result          equ 0x8108

start:
        BOOT_START
        fninit
        fld1                        ; ST1 in the loop: a constant on the stack
        mov word [passes], OUTER
%assign SETUP 9

outer:
        mov cx, INNER
inner:
        fld qword [x]
        fmul qword [scale]
        fadd st0, st1
        fld st0
        fmul st0, st0
        fdiv qword [divisor]
        fsqrt
        faddp st1, st0
        fist dword [ival]
        fstp qword [result]
        dec cx
        jnz inner
%assign PER_ITERATION 12

        fnsave [SAVE_AREA]          ; leaves the unit reset
        frstor [SAVE_AREA]
        dec word [passes]
        jnz outer
%assign PER_PASS_FIXED 5

        BOOT_FINISH
%assign FINISH 13

x:              dq 1.2345
scale:          dq 3.5
divisor:        dq 0.75
%assign TOTAL SETUP + OUTER * (PER_PASS_FIXED + PER_ITERATION * INNER) + FINISH

        BOOT_TAIL TOTAL
