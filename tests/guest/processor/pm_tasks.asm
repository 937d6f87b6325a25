; Hardware task switches between 32-bit TSSs: JMP (the old task available again, the new one
; busy, NT and the back link untouched), CALL (back link, NT, the caller stays busy), IRET
; with NT back to the caller (the called task available, its saved EFLAGS without NT), JMP
; back to the first task, and a stack fault through a task gate that pushes its error code on
; the handler task's stack.
; Result at 500h: 1 when every check passed, else the number of the failed check.
%include "processor/pm.inc"

TSS_A   equ 0x28
TSS_B   equ 0x30
TSS_C   equ 0x38
TSS_D   equ 0x40
STACK_A equ 0x9000
STACK_B equ 0x8800
STACK_C equ 0x8000
STACK_D equ 0x7800
D_SEEN  equ 0x600           ; set by task D

; A 32-bit TSS of a ring-0 task with flat segments: EIP, ESP, EAX, LDT selector.
%macro TSS32 4
        dd 0                         ; back link
        dd 0, 0, 0, 0, 0, 0          ; ESP0-2, SS0-2
        dd 0                         ; CR3
        dd %1                        ; EIP
        dd 0x2                       ; EFLAGS
        dd %3, 0, 0, 0               ; EAX ECX EDX EBX
        dd %2, 0, 0, 0               ; ESP EBP ESI EDI
        dd 0x10, 0x08, 0x10, 0x10, 0x10, 0x10      ; ES CS SS DS FS GS
        dd %4                        ; LDT
        dw 0, 0x68                   ; trap bit, I/O map base (no map)
%endmacro

; The type byte of a GDT entry.
%define TYPE(sel) byte [gdt + (sel) + 5]

        PM_START STACK_A
        mov  ax, TSS_A
        ltr  ax
        mov  eax, 0xA0A0A0A0
        jmp  TSS_B:0
back_a:                              ; task B jumps back here
        str  bx
        EXPECT bx, TSS_A, 60
        EXPECT eax, 0xA0A0A0A0, 61
        EXPECT esp, STACK_A, 62
        EXPECT TYPE(TSS_A), 0x8B, 63
        EXPECT TYPE(TSS_B), 0x89, 64
        ; a fault through a task gate
        mov  dword [D_SEEN], 0
        mov  ax, 0x48                ; writable, not present: #SS(48h)
        mov  ss, ax
after_ss:
        EXPECT dword [D_SEEN], 1, 70
        mov  ax, ss
        EXPECT ax, 0x10, 71
        str  bx
        EXPECT bx, TSS_A, 72
        EXPECT TYPE(TSS_D), 0x89, 73
        pushfd
        pop  eax
        test eax, 0x4000
        jz   .nt
        CHECK_FAIL 74
.nt:    mov  dword [RESULT], 1
        hlt

task_b: str  bx
        EXPECT bx, TSS_B, 1
        EXPECT eax, 0xB0B0B0B0, 2
        EXPECT esp, STACK_B, 3
        EXPECT TYPE(TSS_A), 0x89, 4          ; available again
        EXPECT TYPE(TSS_B), 0x8B, 5
        EXPECT dword [tss_b], 0, 6           ; no back link
        pushfd
        pop  eax
        test eax, 0x4000
        jz   .b1
        CHECK_FAIL 7
.b1:    EXPECT dword [tss_a + 0x20], ABS(back_a), 8     ; where A resumes
        EXPECT dword [tss_a + 0x28], 0xA0A0A0A0, 9      ; A's EAX
        mov  eax, 0xB1B1B1B1
        call TSS_C:0
        ; back from C
        EXPECT eax, 0xB1B1B1B1, 20
        str  bx
        EXPECT bx, TSS_B, 21
        EXPECT TYPE(TSS_C), 0x89, 22
        EXPECT TYPE(TSS_B), 0x8B, 23
        test dword [tss_c + 0x24], 0x4000    ; C saved without NT
        jz   .b2
        CHECK_FAIL 24
.b2:    pushfd
        pop  eax
        test eax, 0x4000
        jz   .b3
        CHECK_FAIL 25
.b3:    jmp  TSS_A:0

task_c: str  bx
        EXPECT bx, TSS_C, 10
        EXPECT eax, 0xC0C0C0C0, 11
        sldt bx
        EXPECT bx, 0x50, 16                  ; loaded from the TSS
        mov  cx, 0x0C                        ; and usable
        mov  fs, cx
        EXPECT dword [tss_c], TSS_B, 12      ; back link to the caller
        EXPECT TYPE(TSS_B), 0x8B, 13         ; the caller stays busy
        EXPECT TYPE(TSS_C), 0x8B, 14
        pushfd
        pop  eax
        test eax, 0x4000
        jnz  .c1
        CHECK_FAIL 15
.c1:    iretd

task_d: EXPECT dword [esp], 0x48, 30         ; the error code on the new task's stack
        EXPECT esp, STACK_D - 4, 31
        EXPECT dword [tss_d], TSS_A, 32
        EXPECT dword [tss_a + 0x20], ABS(after_ss) - 2, 33   ; A saved at the MOV SS
        pushfd
        pop  eax
        test eax, 0x4000
        jnz  .d1
        CHECK_FAIL 34
.d1:    mov  dword [tss_a + 0x20], ABS(after_ss)     ; resume A after the instruction
        mov  dword [D_SEEN], 1
        iretd

        CATCHERS 32

        GDT_FLAT
        dq 0, 0                              ; 18, 20
        DESC ABS(tss_a), 0x67, 0x89, 0       ; 28
        DESC ABS(tss_b), 0x67, 0x89, 0       ; 30
        DESC ABS(tss_c), 0x67, 0x89, 0       ; 38
        DESC ABS(tss_d), 0x67, 0x89, 0       ; 40
        DESC 0, 0xFFFFF, 0x12, 0xC           ; 48 writable data, not present
        DESC ABS(ldt), 15, 0x82, 0           ; 50 task C's LDT
        TABLE_END gdt

idt:    CATCHER_IDT 12
        GATE TSS_D, 0, 0x85, 0               ; 12: task gate
        CATCHER_IDT_FROM 13, 32
        TABLE_END idt

        align 8
ldt:    dq 0
        DESC 0, 0xFFFFF, 0x92, 0xC           ; 0C flat data
        align 4
tss_a:  times 0x68 db 0
tss_b:  TSS32 ABS(task_b), STACK_B, 0xB0B0B0B0, 0
tss_c:  TSS32 ABS(task_c), STACK_C, 0xC0C0C0C0, 0x50
tss_d:  TSS32 ABS(task_d), STACK_D, 0, 0
