; A virtual-8086 monitor that emulates port accesses its task may not make. The task runs at
; IOPL 0 with ports 300h-307h refused by the I/O permission bitmap. Its own OUT DX,AX to port
; 300h faults on the task's instruction; the monitor performs it and steps past it. Then the
; task calls a host service through the far pointer the host left at 570h (a BIOS service, say),
; which writes a word to port 300h and reads one back.
; Each access reaches the monitor as #GP(0) on the matching OUT DX,AX or IN AX,DX of the
; emulation's port-fault stub, with DX the port, AX the value written, and the far return to
; the task on the task's stack; the monitor performs the access itself and resumes the task past
; the stub's instruction. The task then finds DX as it was and AX holding the value read.
; Then the monitor hands the service's next access back to the task, at a call of the service
; again, so that the traps nest; once 16 are under way the next access is made without it, and
; each RETF returns one level, down to the task.
; Result at 500h: 1 when every check passed, else the number of the failed check. The monitor's
; view of the first trap is left at 540h for the host.
%include "processor/pm.inc"

STACK0  equ 0x9000
STACK86 equ 0x7000
PORT    equ 0x300
; The monitor's view of the first trap, for the host too.
phase   equ 0x540
m_count equ 0x544
m_err   equ 0x548
m_eip   equ 0x54C
m_cs    equ 0x550
m_flags equ 0x554
m_ret   equ 0x558
m_dx    equ 0x55C
m_ax    equ 0x560
m_byte  equ 0x564
SERVICE equ 0x570                     ; far pointer to the host service
trap_log equ 0x580                    ; CS:IP and first byte of the first three traps

        PM_START STACK0
        mov  ax, 0x18
        ltr  ax
        mov  edi, phase
        xor  eax, eax
        mov  ecx, 12
        rep  stosd
        mov  edi, trap_log
        mov  ecx, 6
        rep  stosd
        mov  dword [m_err], 0xFFFFFFFF
        push dword 0                  ; GS, FS, DS, ES
        push dword 0
        push dword 0
        push dword 0
        push dword 0                  ; SS
        push dword STACK86            ; ESP
        push dword 0x00020002         ; EFLAGS: VM, IOPL 0, interrupts off
        push dword 0                  ; CS
        push dword ABS(task)          ; EIP
        iretd

        bits 16
task:   mov  dx, PORT
        mov  ax, 0x2468
own_out: out dx, ax                   ; the task's own OUT: #GP on it, in the task
        mov  [v86_own_ax], ax
        mov  dx, 0x5555
        mov  ax, 0x6666
        call far [SERVICE]
        mov  [v86_dx], dx
        mov  [v86_ax], ax
        mov  word [phase], 1
        call far [SERVICE]
        mov  [v86_sp], sp
        int3

again:  call far [SERVICE]
        retf

        bits 32
; #GP from the task. Phase 0: record the first, perform the access, step past the stub's IN or
; OUT. Phase 1: send the task to "again".
monitor:
        push eax
        push ebx
        push ecx
        push ds
        mov  ax, 0x10
        mov  ds, ax
        inc  dword [m_count]
        cmp  word [phase], 1
        je   .nest
        movzx eax, word [esp + 24]    ; the faulting instruction's first byte
        shl  eax, 4
        add  eax, [esp + 20]
        movzx ebx, byte [eax]
        mov  ecx, [m_count]           ; the log of the first traps: CS:IP and the byte there
        cmp  ecx, 4
        jae  .logged
        movzx eax, word [esp + 24]
        shl  eax, 16
        mov  ax, [esp + 20]
        mov  [trap_log + ecx * 8 - 8], eax
        mov  [trap_log + ecx * 8 - 4], ebx
.logged:
        cmp  ecx, 2                   ; the first trap of the host service
        jne  .emulate
        mov  [m_byte], ebx
        mov  eax, [esp + 16]
        mov  [m_err], eax
        mov  eax, [esp + 20]
        mov  [m_eip], eax
        mov  eax, [esp + 24]
        mov  [m_cs], eax
        mov  eax, [esp + 28]
        mov  [m_flags], eax
        movzx eax, word [esp + 36]    ; the task's SS:SP
        shl  eax, 4
        movzx ecx, word [esp + 32]
        add  eax, ecx
        mov  eax, [eax]
        mov  [m_ret], eax
        mov  [m_dx], edx
        mov  eax, [esp + 12]
        mov  [m_ax], eax
.emulate:
        cmp  ebx, 0xEF
        jne  .in
        mov  eax, [esp + 12]
        out  dx, ax
        jmp  .next
.in:    cmp  ebx, 0xED
        jne  .next
        in   ax, dx
        mov  [esp + 12], ax
.next:  inc  dword [esp + 20]
        jmp  .done
.nest:  mov  dword [esp + 20], ABS(again)
        mov  dword [esp + 24], 0
.done:  pop  ds
        pop  ecx
        pop  ebx
        pop  eax
        add  esp, 4
        iretd

; INT3 from the task: the checks, at ring 0.
back0:  mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  esp, STACK0
        EXPECT dword [m_err], 0, 1
        EXPECT word [m_cs], 0xF000, 2
        EXPECT dword [m_byte], 0xEF, 3
        test dword [m_flags], 0x20000
        jnz  .vm
        CHECK_FAIL 4
.vm:    EXPECT word [m_dx], PORT, 6
        EXPECT word [m_ax], 0x1234, 7
        EXPECT word [v86_dx], 0x5555, 8
        EXPECT word [v86_ax], 0xBEEF, 9
        EXPECT dword [m_count], 19, 11
        EXPECT dword [trap_log], ABS(own_out), 14     ; 0000:own_out
        EXPECT dword [trap_log + 4], 0xEF, 15
        EXPECT word [trap_log + 10], 0xF000, 16
        EXPECT dword [trap_log + 12], 0xEF, 17
        EXPECT word [trap_log + 18], 0xF000, 18
        EXPECT dword [trap_log + 20], 0xED, 19
        EXPECT word [v86_own_ax], 0x2468, 20
        EXPECT word [v86_sp], STACK86, 13
        mov  dword [RESULT], 1
        hlt

        CATCHERS 32

        align 4
v86_dx: dw 0
v86_own_ax: dw 0
v86_ax: dw 0
v86_sp: dw 0

        GDT_FLAT
        DESC ABS(tss), tss_end - tss - 1, 0x89, 0    ; 18 32-bit TSS with its bitmap
        TABLE_END gdt

idt:    CATCHER_IDT 3
        GATE 0x08, ABS(back0), 0xEE, 0
        CATCHER_IDT_FROM 4, 13
        GATE 0x08, ABS(monitor), 0x8E, 0
        CATCHER_IDT_FROM 14, 32
        TABLE_END idt

        align 4
tss:    dd 0
        dd STACK0                            ; ESP0
        dd 0x10                              ; SS0
        times 0x66 - 12 db 0
        dw 0x68                              ; the bitmap's offset
        times PORT / 8 db 0
        db 0xFF                              ; ports 300h-307h refused
        db 0, 0xFF
tss_end:
