; Faults while delivering: the IDT holds gates 0-8 only. INT 20h lies beyond it (#GP), whose
; gate lies beyond it too: a double fault, vector 8 with error code 0, at the INT. The handler
; then shrinks the IDT below vector 8 and repeats: the double fault cannot be delivered either,
; a triple fault, which ends the program.
; Result at 500h: 1 once the double-fault handler's checks passed; ESP before the second INT at
; 520h.
%include "processor/pm.inc"

STACK0  equ 0x9000
ESP_AT  equ 0x520

        PM_START STACK0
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

        GDT_FLAT
        TABLE_END gdt

idt:    CATCHER_IDT 9
        TABLE_END idt
idt_small: dw 8 * 8 - 1
        dd ABS(idt)
