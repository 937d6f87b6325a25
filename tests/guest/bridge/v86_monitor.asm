; The protected-mode side of a V86 task, loaded at linear 1000h for a test that sets up the
; rest itself: a header of linear addresses and limits (GDT, IDT, TSS), flat ring-0 segments,
; an IDT whose #GP gate leads to a monitor, a TSS with the ring-0 stack at 9000h and an I/O
; bitmap that refuses ports 300h-307h (the card's block).
; The monitor copies the #GP frame (error code, EIP, CS, EFLAGS, ESP, SS) to 600h and the ESP
; it was entered with to 618h, counts its entries at 61Ch, then performs the faulting
; instruction when it is IN AL,DX (ECh) and resumes after it.
        bits 32
        org  0x1000
RECORD  equ 0x600
        dd   gdt - $$ + 0x1000, gdt_end - gdt - 1
        dd   idt - $$ + 0x1000, idt_end - idt - 1
        dd   tss - $$ + 0x1000, tss_end - tss - 1

monitor:
        mov  [ss:RECORD + 0x18], esp
        inc  dword [ss:RECORD + 0x1C]
        push eax
        push ecx
        xor  ecx, ecx
.copy:  mov  eax, [ss:esp + 8 + ecx * 4]
        mov  [ss:RECORD + ecx * 4], eax
        inc  ecx
        cmp  ecx, 6
        jb   .copy
        movzx eax, word [ss:esp + 16]        ; CS
        shl  eax, 4
        movzx ecx, word [ss:esp + 12]        ; IP
        add  eax, ecx
        cmp  byte [ss:eax], 0xEC
        pop  ecx
        pop  eax
        jne  .skip
        in   al, dx
.skip:  inc  dword [ss:esp + 4]
        add  esp, 4
        iretd

        align 8
gdt:    dq   0
        dw   0xFFFF, 0
        db   0, 0x9A, 0xCF, 0                ; 08 flat code
        dw   0xFFFF, 0
        db   0, 0x92, 0xCF, 0                ; 10 flat data
gdt_end:
idt:    times 13 dq 0
        dw   monitor - $$ + 0x1000, 0x08
        db   0, 0x8E
        dw   0                               ; 13: the monitor
idt_end:
        align 4
tss:    dd   0, 0x9000, 0x10
        times 0x66 - 12 db 0
        dw   0x68
        times 0x300 / 8 db 0
        db   0xFF                            ; 300h-307h
        times (0x400 - 0x308) / 8 db 0
        db   0xFF
tss_end:
