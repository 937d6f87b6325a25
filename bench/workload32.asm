; The CPU benchmark workload in 32-bit protected mode: the same boot sector frame, then LGDT,
; CR0.PE and a far jump into a flat 32-bit code segment, where the loops of workload.asm run with
; 32-bit registers and addressing (REP MOVSW stays a word copy, DIV divides EDX:EAX).
;
; Instruction count, REP counted per element:
;   19 set-up + OUTER x (12 + MOVE_WORDS + 21 x INNER + INNER / 4) + 13 at the end
; With the defaults (OUTER 15000, INNER 1000, MOVE_WORDS 1024): 334,290,032 instructions. The
; count is stored as a dword at offset 506, as in workload.asm.
;
; Build: nasm -f bin -i bench/ [-DOUTER=n] [-DINNER=n] -o workload32.bin workload32.asm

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
BUF             equ 0x8000
BP_BUF          equ 0x8200
TABLE           equ 0x8400
COPY            equ 0x9000
passes          equ 0x9800
sum             equ 0x9804
hits            equ 0x9808

start:
        BOOT_START
        lgdt [gdtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:protected
        bits 32
protected:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        lss esp, [stack32]          ; SS:ESP in one instruction, as in the 16-bit frame
        mov ebp, BP_BUF
        xor esi, esi
        mov dword [passes], OUTER
        mov dword [hits], 0
%assign SETUP 19                    ; 6 + 5 to the jump + 8 after it

outer:
        mov ecx, INNER
        mov ebx, BUF
inner:
        mov eax, ecx
        and eax, 0x00fe
        mov edi, eax
        mov edx, [edi+TABLE]        ; index + disp32
        add edx, ecx
        mov [ebx+edi], edx          ; base + index
        xor esi, edx
        and esi, 0x007e
        add eax, [ebx+esi+2]        ; base + index + disp8
        mov [ebp+edi], al           ; EBP-based, byte
        sub edx, eax
        call mix
        test cl, 3
        jnz .skip
        inc dword [hits]
.skip:
        dec ecx
        jnz inner
%assign PER_ITERATION 21

        mov esi, BUF
        mov edi, COPY
        mov ecx, MOVE_WORDS
        rep movsw
        mov eax, [passes]
        xor edx, edx
        mov ecx, 7
        div ecx
        add [sum], edx
        dec dword [passes]
        jnz outer
%assign PER_PASS_FIXED 12

finish:
        mov edx, SHUTDOWN_PORT
        mov esi, shutdown_text
        mov ecx, shutdown_length
        rep outsb
        cli
        hlt
%assign FINISH 13

mix:
        mov eax, edx
        mul esi
        add [ebx+2], eax
        shr edx, 1
        ret

        align 8
gdt:    dq 0
        dq 0x00CF9A000000FFFF       ; 08: flat 32-bit code
        dq 0x00CF92000000FFFF       ; 10: flat 32-bit data
gdtr:   dw 23
        dd gdt
stack32: dd 0x7c00
        dw 0x10

%assign TOTAL SETUP + OUTER * (PER_PASS_FIXED + MOVE_WORDS + PER_ITERATION * INNER + INNER / 4) + FINISH

        BOOT_TAIL TOTAL
