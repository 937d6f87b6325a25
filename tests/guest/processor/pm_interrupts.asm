; Interrupt and exception entry and the frames it builds, at CPL 0, from CPL 3 and from
; virtual-8086 mode; the I/O permission bitmap at CPL > IOPL; a V86 monitor.
;   A  CPL 0: a trap gate keeps IF, an interrupt gate clears it, both push three dwords; the
;      FLAGS image and return address of a fault right after a flag-setting instruction; a
;      #GP handler that fixes the selector and a #DE handler that fixes the divisor return to the
;      faulting instruction, which then completes; a 16-bit gate pushes words.
;   B  CPL 3 (IOPL 0): INT through a DPL 3 gate switches to the TSS's ring-0 stack and pushes
;      SS:ESP; INT through a DPL 0 gate, CLI, HLT and refused ports raise #GP; the bitmap lets
;      allowed ports through, refuses a word that spans a refused port, and REP INSB on a
;      refused port moves nothing; POPF and IRET keep IF and IOPL.
;   C  V86 (IOPL 0): IRET enters it with its segment registers; INT3 reaches its gate with nine
;      dwords; INT 21h raises #GP(0) with ten; the monitor emulates a refused OUT DX,AX (the
;      test sees the port write) and the task finds its registers as they were.
; Result at 500h: 1 when every check passed, else the number of the failed check.
%include "processor/pm.inc"

STACK0  equ 0x9000          ; ring-0 stack top, also the TSS's ESP0
STACK3  equ 0x8800
V86_SP  equ 0x7800
R_A     equ 0x600           ; record areas (see RECORD)
R_INT3  equ 0x700
R_GP86  equ 0x780
MON_INT equ 0x7C0           ; vector byte of the INT the monitor saw, its error code and IP
MON_ERR equ 0x7C4
MON_IP  equ 0x7C8

        PM_START STACK0
        SETGATE 0x40, h40, 0x8F      ; trap gate
        SETGATE 0x44, h44, 0x8E      ; interrupt gate
        SETGATE 0x41, h41, 0xEE      ; interrupt gate, DPL 3
        SETGATE 0x42, h42, 0xEE
        SETGATE 3, h3, 0xEE

        ; ---- A: CPL 0 ----
        sti
        mov  ebx, esp
        int  0x40
.a1:    cli
        EXPECT dword [R_A], STACK0 - 12, 1
        EXPECT dword [R_A + 4], ABS(.a1), 2
        EXPECT dword [R_A + 8], 0x08, 3
        test dword [R_A + 12], 0x200
        jnz  .a1if
        CHECK_FAIL 4
.a1if:  test dword [R_A + 0x34], 0x200       ; a trap gate keeps IF
        jnz  .a1ok
        CHECK_FAIL 5
.a1ok:  EXPECT esp, ebx, 6
        sti
        int  0x44
        cli
        test dword [R_A + 0x34], 0x200       ; an interrupt gate clears it
        jz   .a2ok
        CHECK_FAIL 7
.a2ok:
        ; a fault right after a flag-setting instruction: the handler sees those flags
        mov  ebx, esp
        ARM  .a3
        mov  al, 0xFF
        add  al, 1                   ; CF ZF AF PF set, SF OF clear
        mov  cx, 0x80                ; beyond the GDT
.a3f:   mov  ds, cx
.a3:    EXPECT_FAULT 13, 0x80, 10
        EXPECT dword [FAULT_EIP], ABS(.a3f), 12
        lea  edx, [ebx - 16]
        EXPECT dword [FAULT_ESP], edx, 13
        mov  eax, [FAULT_FLAGS]
        and  eax, 0x8D5
        EXPECT eax, 0x55, 14
        EXPECT esp, ebx, 15
        ; a #GP handler that fixes the selector: MOV DS completes afterwards
        SETGATE 13, fix13, 0x8E
        mov  ebx, esp
        stc
        mov  cx, 0x80
.a4f:   mov  ds, cx
        EXPECT dword [R_A + 4], 0x80, 16     ; the error code
        EXPECT dword [R_A + 8], ABS(.a4f), 17
        test dword [R_A + 16], 1             ; CF of the STC before it
        jnz  .a4cf
        CHECK_FAIL 18
.a4cf:  mov  ax, ds
        EXPECT ax, 0x10, 19
        EXPECT cx, 0x10, 20
        EXPECT esp, ebx, 21
        SETGATE 13, catch_err_13, 0x8E
        ; a #DE handler that fixes the divisor: DIV completes afterwards
        SETGATE 0, fix0, 0x8E
        mov  eax, 100
        xor  edx, edx
        xor  ecx, ecx
        mov  esi, 5
        sub  esi, 6                  ; CF SF set, ZF clear
.a5f:   div  ecx
        EXPECT eax, 50, 22
        EXPECT edx, 0, 23
        EXPECT dword [R_A + 4], ABS(.a5f), 24
        mov  eax, [R_A + 12]
        and  eax, 0xC1
        EXPECT eax, 0x81, 25
        ; a 16-bit gate pushes words
        SETGATE 0x45, h45, 0x86
        mov  ebx, esp
        int  0x45
.a6:    EXPECT esp, ebx, 26
        lea  edx, [ebx - 6]
        EXPECT dword [R_A], edx, 27
        EXPECT word [R_A + 4], ABS(.a6), 28
        EXPECT word [R_A + 6], 0x08, 29

        ; ---- B: CPL 3 with IOPL 0 ----
        mov  ax, 0x28
        ltr  ax
        push dword 0x23
        push dword STACK3
        push dword 0x202             ; IF set, IOPL 0
        push dword 0x1B
        push dword ABS(ring3)
        iretd
ring3:  mov  ax, 0x23
        mov  ds, ax
        mov  es, ax
        mov  eax, cs
        EXPECT eax, 0x1B, 30
        mov  ebx, esp
        int  0x41
.b1:    EXPECT esp, ebx, 31
        EXPECT dword [R_A], STACK0 - 20, 32
        EXPECT dword [R_A + 4], ABS(.b1), 33
        EXPECT dword [R_A + 8], 0x1B, 34
        EXPECT dword [R_A + 16], STACK3, 35
        EXPECT dword [R_A + 20], 0x23, 36
        EXPECT dword [R_A + 0x38], 0x08, 37  ; the handler ran at CPL 0
        EXPECT dword [R_A + 0x3C], 0x10, 38  ; on the TSS's stack
        mov  eax, es
        EXPECT eax, 0, 64            ; nulled on the way out
        mov  eax, ds
        EXPECT eax, 0x23, 65         ; kept
        mov  ax, 0x23
        mov  es, ax
        test dword [R_A + 0x34], 0x200
        jz   .b1if
        CHECK_FAIL 39
.b1if:  test dword [R_A + 12], 0x200
        jnz  .b2
        CHECK_FAIL 40
.b2:    ARM  .b2r
        int  0x40                    ; gate DPL 0 below CPL 3
.b2r:   EXPECT_FAULT 13, 0x40 * 8 + 2, 41
        ARM  .b3r
        cli
.b3r:   EXPECT_FAULT 13, 0, 43
        ARM  .b4r
        hlt
.b4r:   EXPECT_FAULT 13, 0, 45
        ARM  .b5r
        out  0x80, al                ; allowed by the bitmap
        in   al, 0x87                ; allowed
.b5r:   EXPECT dword [FAULT_VEC], 0xFFFFFFFF, 47
        ARM  .b6r
        out  0x81, al                ; refused
.b6r:   EXPECT_FAULT 13, 0, 48
        ARM  .b7r
        in   ax, 0x87                ; 87h allowed, 88h refused
.b7r:   EXPECT_FAULT 13, 0, 50
        ARM  .b8r
        mov  dword [scratch], 0x11223344
        mov  edi, ABS(scratch)
        mov  ecx, 4
        mov  dx, 0x81
        cld
        rep insb
.b8r:   EXPECT_FAULT 13, 0, 52
        EXPECT ecx, 4, 54
        EXPECT edi, ABS(scratch), 55
        EXPECT dword [scratch], 0x11223344, 56
        pushfd
        pop  eax
        or   eax, 0x3001             ; IOPL 3, CF
        and  eax, ~0x200             ; IF clear
        push eax
        popfd
        pushfd
        pop  eax
        and  eax, 0x3201
        EXPECT eax, 0x201, 57        ; CF taken, IF and IOPL kept
        pushfd                       ; IRET to the same level: likewise
        pop  eax
        and  eax, ~0x240             ; IF, ZF clear
        or   eax, 0x3040             ; IOPL 3, ZF
        push eax
        push dword 0x1B
        push dword ABS(.b9)
        iretd
.b9:    pushfd
        pop  eax
        and  eax, 0x3240
        EXPECT eax, 0x240, 58
        int  0x42                    ; back to CPL 0

        ; ---- C: virtual-8086 mode ----
ring0c: mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        SETGATE 13, monitor, 0x8E
        push dword 0x80              ; GS
        push dword 0x70              ; FS
        push dword 0x40              ; DS
        push dword 0                 ; ES
        push dword 0                 ; SS
        push dword V86_SP
        push dword 0x20002           ; VM, IOPL 0, IF clear
        push dword ABS(v86code) >> 4
        push dword 0
        iretd

        ; ---- D: the records of part C ----
partd:  mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  esp, STACK0
        EXPECT dword [R_INT3], STACK0 - 36, 70
        EXPECT dword [R_INT3 + 4], ABS(v86_int3) + 1 - ABS(v86code), 71
        EXPECT dword [R_INT3 + 8], ABS(v86code) >> 4, 72
        mov  eax, [R_INT3 + 12]
        and  eax, 0x23200
        EXPECT eax, 0x20000, 73      ; VM set, IOPL 0, IF clear
        EXPECT dword [R_INT3 + 16], V86_SP, 74
        EXPECT dword [R_INT3 + 20], 0, 75
        EXPECT dword [R_INT3 + 24], 0, 76
        EXPECT dword [R_INT3 + 28], 0x40, 77
        EXPECT dword [R_INT3 + 32], 0x70, 78
        EXPECT dword [R_INT3 + 36], 0x80, 79
        EXPECT dword [R_INT3 + 0x30], 0, 80  ; DS ES FS GS null in the handler
        EXPECT byte [MON_INT], 0x21, 82
        EXPECT dword [MON_ERR], 0, 83
        EXPECT dword [MON_IP], ABS(v86_int21) - ABS(v86code), 84
        ; the monitor's last entry, on OUT DX,AL: ten dwords with the error code
        EXPECT dword [R_GP86], STACK0 - 40, 85
        EXPECT dword [R_GP86 + 4], 0, 86
        EXPECT dword [R_GP86 + 8], ABS(v86_done) - ABS(v86code), 87
        EXPECT dword [R_GP86 + 12], ABS(v86code) >> 4, 88
        EXPECT dword [R_GP86 + 32], 0x40, 89
        EXPECT dword [R_GP86 + 40], 0x80, 90
        mov  dword [RESULT], 1
        hlt

; ---- handlers ----
h40:    RECORD R_A, 3
        iretd
h44:    RECORD R_A, 3
        iretd
h45:    RECORD R_A, 2
        iretw
h41:    RECORD R_A, 5
        push eax
        mov  ax, 0x10                ; a DPL 0 data segment: IRET to CPL 3 must not keep it
        mov  es, ax
        pop  eax
        iretd
h3:     RECORD R_INT3, 9
        iretd
h42:    mov  ax, 0x10                ; drop the ring-3 frame and go on at CPL 0
        mov  ss, ax
        mov  esp, STACK0
        jmp  ring0c
fix13:  RECORD R_A, 4
        add  esp, 4
        mov  cx, 0x10
        iretd
fix0:   RECORD R_A, 3
        mov  ecx, 2
        iretd

; #GP while in V86 mode: INT n is skipped, OUT DX,AX performed, OUT DX,AL ends part C.
monitor:
        RECORD R_GP86, 10
        push ebx
        push ecx
        movzx ebx, word [ss:esp + 16]        ; CS
        shl  ebx, 4
        movzx ecx, word [ss:esp + 12]        ; IP
        add  ebx, ecx
        mov  cl, [ss:ebx]
        cmp  cl, 0xCD
        je   .int
        cmp  cl, 0xEF
        je   .outw
        cmp  cl, 0xEE
        je   partd
        mov  dword [ss:RESULT], 99
        hlt
.int:   mov  cl, [ss:ebx + 1]
        mov  [ss:MON_INT], cl
        mov  ecx, [ss:esp + 8]
        mov  [ss:MON_ERR], ecx
        movzx ecx, word [ss:esp + 12]
        mov  [ss:MON_IP], ecx
        add  dword [ss:esp + 12], 2
        jmp  .ret
.outw:  out  dx, ax
        inc  dword [ss:esp + 12]
.ret:   pop  ecx
        pop  ebx
        add  esp, 4
        iretd

        CATCHERS 0x48

        bits 16
        align 16
v86code:
        mov  ax, ds
        cmp  ax, 0x40
        je   .ds
        mov  word [0x100], 60        ; DS 40h: linear 500h
        jmp  $
.ds:
v86_int3:
        int3
v86_int21:
        int  0x21
        mov  dx, 0x300
        mov  ax, 0xBEEF
        out  dx, ax                  ; refused: the monitor performs it
        cmp  ax, 0xBEEF
        jne  .regs
        cmp  dx, 0x300
        je   .fin
.regs:  mov  word [0x100], 61
        jmp  $
.fin:   mov  dx, 0x301
v86_done:
        out  dx, al

        bits 32
        GDT_FLAT
        GDT_RING3
        DESC ABS(tss), tss_end - tss - 1, 0x89, 0   ; 28 32-bit TSS
        TABLE_END gdt

idt:    CATCHER_IDT 0x48
        TABLE_END idt

        align 4
tss:    dd 0, STACK0, 0x10
        times 0x66 - 12 db 0
        dw 0x68                              ; I/O map base
        ; ports 0-3FFh: 81h, 88h, 300h and 301h refused
        times 0x10 db 0
        db 0x02, 0x01                        ; 80h-87h: 81h; 88h-8Fh: 88h
        times 0x60 - 0x12 db 0
        db 0x03                              ; 300h, 301h
        times 0x80 - 0x61 db 0
        db 0xFF
tss_end:
scratch: dd 0
