; Faults while delivering: the IDT holds gates 0-8 only. INT 20h lies beyond it (#GP), whose
; gate lies beyond it too: a double fault, vector 8 with error code 0, at the INT. The handler
; then shrinks the IDT below vector 8 and repeats: the double fault cannot be delivered either,
; a triple fault, which ends the program.
; Result at 500h: 1 once the double-fault handler's checks passed; ESP before the second INT at
; 520h.
%include "processor/pm.inc"

STACK0  equ 0x9000
ESP_AT  equ 0x520

        bits 16
        org  ORG_BASE
start:  cli
        xor  ax, ax
        mov  ds, ax
        lgdt [gdt_ptr]
        lidt [idt_ptr]
        mov  eax, cr0
        or   al, 1
        mov  cr0, eax
        jmp  dword 0x08:ABS(pm32)

        bits 32
pm32:   mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  esp, STACK0
        SETGATE 8, double_fault, 0x8E
.int1:  int  0x20
        CHECK_FAIL 1

double_fault:
        EXPECT esp, STACK0 - 16, 2
        EXPECT dword [esp], 0, 3                 ; error code 0
        EXPECT dword [esp + 4], ABS(pm32.int1), 4
        EXPECT dword [esp + 8], 0x08, 5
        mov  dword [RESULT], 1
        lidt [idt_small]
        mov  [ESP_AT], esp
        int  0x20
        CHECK_FAIL 6

        CATCHERS 9

        align 8
gdt:    dq 0
        DESC 0, 0xFFFFF, 0x9A, 0xC
        DESC 0, 0xFFFFF, 0x92, 0xC
gdt_end:
gdt_ptr: dw gdt_end - gdt - 1
        dd ABS(gdt)

idt:    CATCHER_IDT 9
idt_end:
idt_ptr: dw idt_end - idt - 1
        dd ABS(idt)
idt_small: dw 8 * 8 - 1
        dd ABS(idt)
