; Descriptor tables and segment loads at CPL 0: LGDT, LIDT, LLDT, LTR (busy bit, second LTR),
; the #GP, #NP and #SS error codes of refused loads, a POP DS that faults leaving ESP alone, the
; LAR/LSL/VERR/VERW verdicts over a table of descriptors, ARPL, the code-segment check of
; MOV [DI],AL in 16-bit code, and leaving protected mode by clearing PE.
; Result at 500h: 1 when every check passed, else the number of the failed check.
%include "processor/pm.inc"
        PM_START 0x9000
        sgdt [scratch]
        EXPECT word [scratch], gdt_end - gdt - 1, 1
        EXPECT dword [scratch + 2], ABS(gdt), 2
        sidt [scratch]
        EXPECT word [scratch], idt_end - idt - 1, 3

        ; LDT and task register
        sldt ax
        EXPECT ax, 0, 4
        mov  ax, 0x58
        lldt ax
        sldt bx
        EXPECT bx, 0x58, 5
        mov  ax, 0x0C                ; LDT entry 1: flat data
        mov  es, ax
        EXPECT dword [es:RESULT], 0, 6
        mov  ax, 0x60
        ltr  ax
        str  cx
        EXPECT cx, 0x60, 7
        EXPECT byte [gdt + 0x60 + 5], 0x8B, 8     ; marked busy
        ARM  .ltr2
        ltr  ax                      ; a busy TSS is not available
.ltr2:  EXPECT_FAULT 13, 0x60, 9
        ARM  .lldt1
        mov  ax, 0x0F                ; LDT-relative, RPL 3: reads LDT entry 1, a data segment
        lldt ax
.lldt1: EXPECT_FAULT 13, 0x0F, 11
        EXPECT word [FAULT_EIP], ABS(.lldt1) - 3, 13

        ; refused segment loads
        ARM  .s1
        mov  ax, 0x3B                ; execute-only code, RPL 3
        mov  ds, ax
.s1:    EXPECT_FAULT 13, 0x38, 20
        ARM  .s2
        mov  ax, 0x40                ; data, not present
        mov  fs, ax
.s2:    EXPECT_FAULT 11, 0x40, 22
        ARM  .s3
        mov  ax, 0x48                ; read-only data as a stack
        mov  ss, ax
.s3:    EXPECT_FAULT 13, 0x48, 24
        ARM  .s4
        mov  ax, 0x40                ; writable but not present as a stack
        mov  ss, ax
.s4:    EXPECT_FAULT 12, 0x40, 26
        mov  ax, ss
        EXPECT ax, 0x10, 28
        ARM  .s5
        mov  ax, 0x13                ; DPL 0 data with RPL 3
        mov  gs, ax
.s5:    EXPECT_FAULT 13, 0x10, 29
        xor  ax, ax                  ; a null selector loads
        mov  gs, ax
        mov  ax, 0x68                ; a readable code segment may be read through DS
        mov  gs, ax
        EXPECT dword [gs:ABS(gdt) + 8], 0x0000FFFF, 31
        ; POP DS that faults leaves ESP where it was
        push dword 0x38
        mov  ebx, esp
        ARM  .p1
        pop  ds
.p1:    EXPECT_FAULT 13, 0x38, 32
        EXPECT esp, ebx, 34
        add  esp, 4
        mov  ax, 0x10
        mov  ds, ax

        ; LAR, LSL, VERR, VERW
        mov  esi, ABS(inspect)
        mov  ebp, 100
.row:   movzx ebx, word [esi]
        cmp  bx, 0xFFFF
        je   .rows_done
        mov  eax, 0xDEADBEEF
        lar  eax, bx
        setz dl
        EXPECT dl, [esi + 2], ebp
        EXPECT eax, [esi + 6], ebp
        mov  eax, 0xDEADBEEF
        lsl  eax, bx
        setz dl
        EXPECT dl, [esi + 3], ebp
        EXPECT eax, [esi + 10], ebp
        verr bx
        setz dl
        EXPECT dl, [esi + 4], ebp
        verw bx
        setz dl
        EXPECT dl, [esi + 5], ebp
        add  esi, 14
        inc  ebp
        jmp  .row
.rows_done:

        ; ARPL raises the RPL and says so through ZF (in its o16 form: the full core has no o32 one)
        mov  ax, 0x10
        mov  bx, 0x23
        o16 arpl ax, bx
        setz dl
        EXPECT ax, 0x13, 40
        EXPECT dl, 1, 41
        o16 arpl ax, bx
        setz dl
        EXPECT dl, 0, 42

        jmp  0x28:ABS(code16)

        bits 16
code16: mov  byte [ABS(scratch)], 0
        mov  ax, 0x68                ; DS = a readable code segment
        mov  ds, ax
        mov  di, ABS(scratch)
        mov  al, 0x5A
        ARM  .m1
        mov  [di], al                ; refused: ModRM 05h into a code segment
.m1:    mov  ax, 0x10
        mov  ds, ax
        EXPECT_FAULT 13, 0x68, 50
        EXPECT byte [ABS(scratch)], 0, 52
        mov  ax, 0x68
        mov  ds, ax
        mov  al, 0x5A
        mov  [byte di + 0], al       ; another encoding (ModRM 45h) stores
        mov  ax, 0x10
        mov  ds, ax
        EXPECT byte [ABS(scratch)], 0x5A, 53

        ; back to real mode
        mov  ax, 0x30
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  eax, cr0
        and  al, 0xFE
        mov  cr0, eax
        jmp  0:ABS(real16)
real16: xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7000
        mov  ax, 0x0050              ; a real-mode segment again: base 500h
        mov  es, ax
        mov  word [es:0x20], 0x1234
        EXPECT word [0x520], 0x1234, 60
        smsw ax
        EXPECT ax, 0, 61
        mov  dword [RESULT], 1
        hlt

        bits 32
        CATCHERS 32

        GDT_FLAT
        GDT_RING3
        DESC 0, 0xFFFF, 0x9A, 0x0            ; 28 16-bit code
        DESC 0, 0xFFFF, 0x92, 0x0            ; 30 16-bit data
        DESC 0, 0xFFFFF, 0x98, 0xC           ; 38 execute-only code
        DESC 0, 0xFFFFF, 0x12, 0xC           ; 40 writable data, not present
        DESC 0, 0xFFFFF, 0x90, 0xC           ; 48 read-only data
        DESC 0, 0, 0, 0                      ; 50
        DESC ABS(ldt), ldt_end - ldt - 1, 0x82, 0     ; 58 LDT
        DESC ABS(tss), 0x67, 0x89, 0         ; 60 32-bit TSS
        DESC 0, 0xFFFF, 0x9A, 0x0            ; 68 readable code
        DESC 0, 0xFFFF, 0x9E, 0x0            ; 70 conforming readable code
        GATE 0x08, 0x1234, 0x8E, 0           ; 78 32-bit interrupt gate
        GATE 0x08, 0x1234, 0x8C, 0           ; 80 32-bit call gate
        TABLE_END gdt

        align 8
ldt:    dq 0
        DESC 0, 0xFFFFF, 0x92, 0xC           ; 0C flat data
ldt_end:

idt:    CATCHER_IDT 32
        TABLE_END idt

; selector; LAR, LSL, VERR, VERW verdicts (ZF); LAR value; LSL value. DEADBEEF: unchanged.
inspect:
        dw 0x08
        db 1, 1, 1, 0
        dd 0x00CF9A00, 0xFFFFFFFF
        dw 0x10
        db 1, 1, 1, 1
        dd 0x00CF9200, 0xFFFFFFFF
        dw 0x13                              ; DPL 0 below RPL 3
        db 0, 0, 0, 0
        dd 0xDEADBEEF, 0xDEADBEEF
        dw 0x38                              ; execute-only: not readable
        db 1, 1, 0, 0
        dd 0x00CF9800, 0xFFFFFFFF
        dw 0x73                              ; conforming: any RPL
        db 1, 1, 1, 0
        dd 0x00009E00, 0x0000FFFF
        dw 0x78                              ; interrupt gate
        db 0, 0, 0, 0
        dd 0xDEADBEEF, 0xDEADBEEF
        dw 0x80                              ; call gate: rights only
        db 1, 0, 0, 0
        dd 0x00008C00, 0xDEADBEEF
        dw 0x60                              ; busy 32-bit TSS
        db 1, 1, 0, 0
        dd 0x00008B00, 0x00000067
        dw 0x58                              ; LDT
        db 1, 1, 0, 0
        dd 0x00008200, ldt_end - ldt - 1
        dw 0x40                              ; not present: presence is not inspected
        db 1, 1, 1, 1
        dd 0x00CF1200, 0xFFFFFFFF
        dw 0x03                              ; RPL bits only: GDT entry 0
        db 0, 0, 0, 0
        dd 0xDEADBEEF, 0xDEADBEEF
        dw 0x88                              ; beyond the GDT
        db 0, 0, 0, 0
        dd 0xDEADBEEF, 0xDEADBEEF
        dw 0xFFFF

        align 4
tss:    times 0x68 db 0
scratch: times 16 db 0
