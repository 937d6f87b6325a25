; tests/guest/bridge/v86_monitor.asm: the protected-mode side of a virtual-8086 task, loaded at
; 10000h: a GDT (flat ring-0 code at 08h and data at 10h), an IDT whose #GP gate leads to a
; monitor, and the monitor. The monitor counts its entries at 500h, records the error code, EIP
; and CS of the fault at 504h, 508h and 50Ch, performs the faulting IN AL,DX of the port-fault
; stub itself and resumes the task past it.
        bits 32
        org  0x10000

gdt:    dq 0
        dw 0xFFFF, 0
        db 0, 0x9A, 0xCF, 0
        dw 0xFFFF, 0
        db 0, 0x92, 0xCF, 0
gdt_end:

        times 0x100 - ($ - $$) db 0
idt:    times 13 dq 0
        dw monitor - $$ + 0x10000 & 0xFFFF, 0x08
        db 0, 0x8E
        dw (monitor - $$ + 0x10000) >> 16
idt_end:

        times 0x200 - ($ - $$) db 0
monitor:
        push eax
        inc  dword [0x500]
        mov  eax, [esp + 4]
        mov  [0x504], eax
        mov  eax, [esp + 8]
        mov  [0x508], eax
        mov  eax, [esp + 12]
        mov  [0x50C], eax
        pop  eax
        add  esp, 4
        in   al, dx
        inc  dword [esp]
        iretd
