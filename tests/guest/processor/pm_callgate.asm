; Far CALL, JMP and RET in protected mode: a direct far call at CPL 0, #NP and #GP of refused
; targets, RETF n at the same level, a 32-bit call gate from CPL 3 to CPL 0 that copies three parameters in the caller's
; order onto the TSS's stack, RETF 12 back to CPL 3 that releases them and nulls a data
; register of DPL 0, a 16-bit call gate that copies words, a same-level call through a gate,
; and RETF to a more privileged level refused with #GP.
; Result at 500h: 1 when every check passed, else the number of the failed check.
%include "processor/pm.inc"

STACK0  equ 0x9000
STACK3  equ 0x8800
R_G     equ 0x600           ; record areas (see RECORD)
R_G16   equ 0x680

        PM_START STACK0
        mov  ax, 0x28
        ltr  ax

        ; a direct far call pushes CS and EIP
        mov  ebx, esp
        call 0x08:ABS(near_target)
.c1:    EXPECT esp, ebx, 1
        EXPECT dword [R_G + 4], ABS(.c1), 2
        EXPECT dword [R_G + 8], 0x08, 3
        lea  edx, [ebx - 8]
        EXPECT dword [R_G], edx, 4
        ARM  .c2
.c2f:   call 0x50:0                  ; code, not present
.c2:    EXPECT_FAULT 11, 0x50, 5
        EXPECT dword [FAULT_EIP], ABS(.c2f), 7
        ARM  .c3
        call 0x10:0                  ; a data segment
.c3:    EXPECT_FAULT 13, 0x10, 8
        ; a gate to the same level pushes CS and EIP only
        mov  ebx, esp
        call 0x48:0
.c4:    EXPECT esp, ebx, 10
        EXPECT dword [R_G + 4], ABS(.c4), 11
        ARM  .c5
        jmp  0x50:0                  ; code, not present
.c5:    EXPECT_FAULT 11, 0x50, 12
        ; RETF n at the same level releases n bytes
        push dword 1
        push dword 2
        mov  ebx, esp
        call 0x08:ABS(release_target)
        lea  edx, [ebx + 8]
        EXPECT esp, edx, 14

        ; to CPL 3
        push dword 0x23
        push dword STACK3
        push dword 0x2
        push dword 0x1B
        push dword ABS(ring3)
        iretd
ring3:  mov  ax, 0x23
        mov  ds, ax
        mov  es, ax
        mov  fs, ax
        push dword 0x33333333
        push dword 0x22222222
        push dword 0x11111111
        mov  ebx, esp
        call 0x33:0                  ; 32-bit gate, three parameters
.g1:    lea  edx, [ebx + 12]
        EXPECT esp, edx, 20
        EXPECT dword [R_G], STACK0 - 28, 21
        EXPECT dword [R_G + 4], ABS(.g1), 22
        EXPECT dword [R_G + 8], 0x1B, 23
        EXPECT dword [R_G + 12], 0x11111111, 24
        EXPECT dword [R_G + 16], 0x22222222, 25
        EXPECT dword [R_G + 20], 0x33333333, 26
        EXPECT dword [R_G + 24], ebx, 27
        EXPECT dword [R_G + 28], 0x23, 28
        EXPECT dword [R_G + 0x38], 0x08, 29  ; ran at CPL 0
        mov  eax, es
        EXPECT eax, 0, 30                    ; ES of DPL 0 nulled on the way out
        mov  eax, ds
        EXPECT eax, 0x23, 31
        mov  eax, cs
        EXPECT eax, 0x1B, 32
        ; 16-bit gate: words
        push word 0xBBBB
        push word 0xAAAA
        mov  ebx, esp
        call 0x3B:0
.g2:    lea  edx, [ebx + 4]
        EXPECT esp, edx, 40
        EXPECT dword [R_G16], STACK0 - 12, 41
        EXPECT word [R_G16 + 4], ABS(.g2) & 0xFFFF, 42
        EXPECT word [R_G16 + 6], 0x1B, 43
        EXPECT word [R_G16 + 8], 0xAAAA, 44
        EXPECT word [R_G16 + 10], 0xBBBB, 45
        EXPECT word [R_G16 + 12], bx, 46
        EXPECT word [R_G16 + 14], 0x23, 47
        ; RETF to CPL 0
        mov  ebx, esp
        push dword 0x08
        push dword ABS(finish)
        ARM  .r1
.r1f:   retf
.r1:    EXPECT_FAULT 13, 0x08, 50
        EXPECT dword [FAULT_EIP], ABS(.r1f), 52
        add  esp, 8
        EXPECT esp, ebx, 53
        call 0x4B:0                  ; the same gate from CPL 3 ends the test

; ---- CPL 0 targets ----
near_target:
        RECORD R_G, 2
        retf
release_target:
        retf 8
gate32_target:
        RECORD R_G, 7
        mov  ax, 0x10                ; a DPL 0 data segment the caller may not keep
        mov  es, ax
        retf 12
same_target:
        RECORD R_G, 2
        test dword [ss:esp + 4], 3
        jnz  finish
        retf
finish: mov  ax, 0x10
        mov  ds, ax
        mov  ss, ax
        mov  esp, STACK0
        mov  dword [RESULT], 1
        hlt

        CATCHERS 32

        bits 16
gate16_target:
        mov  [ss:R_G16], esp
        push si
        push di
        push cx
        push ax
        mov  si, sp
        add  si, 8
        mov  di, R_G16 + 4
        mov  cx, 6
.copy:  mov  ax, [ss:si]
        mov  [ss:di], ax
        add  si, 2
        add  di, 2
        loop .copy
        pop  ax
        pop  cx
        pop  di
        pop  si
        retf 4

        bits 32
        GDT_FLAT
        GDT_RING3
        DESC ABS(tss), 0x67, 0x89, 0         ; 28 32-bit TSS
        GATE 0x08, ABS(gate32_target), 0xEC, 3     ; 30 32-bit call gate, DPL 3
        GATE 0x40, ABS(gate16_target), 0xE4, 2     ; 38 16-bit call gate, DPL 3
        DESC 0, 0xFFFF, 0x9A, 0x0            ; 40 16-bit code
        GATE 0x08, ABS(same_target), 0xEC, 0       ; 48 32-bit call gate, no parameters
        DESC 0, 0xFFFFF, 0x1A, 0xC           ; 50 code, not present
        TABLE_END gdt

idt:    CATCHER_IDT 32
        TABLE_END idt

        TSS_RING0 STACK0
