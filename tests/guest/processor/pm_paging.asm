; Demand paging: a kernel whose page-fault handler maps the faulting page and returns, after
; which the faulting access completes (it is not executed again). Ring 0: a load and a store to
; pages that are not present (the store after an ADD whose flags the handler's frame and the
; code after the store both see), and ENTER whose frame-pointer copy faults. Ring 3: a segment
; load whose descriptor lies on a page that is not present (a supervisor access, error code 0),
; a store to a read-only page that the handler gives a new writable frame, a load of a
; supervisor page (supervisor in both entries, so on every CPU type), and ENTER whose frame
; runs into a stack page that is not present (the handler, on the ring-0 stack, finds ESP, EBP
; and the stack below ESP as they were). The handler installs the table entry listed for each
; fault in turn (0: the faulting page itself, user and writable) and logs the error code and
; CR2 of each fault.
; Result at 500h: 1 when every check passed, else the number of the failed check.
%include "processor/pm.inc"

DIRECTORY  equ 0x20000
TABLE      equ 0x21000
GDT_BASE   equ 0x30000 - 0x30     ; entries 0-5 on page 2Fh, entry 6 (selector 30h) on page 30h
STACK0     equ 0x9000
STACK3     equ 0x8000

        bits 16
        org  ORG_BASE
start:  cli
        xor  ax, ax
        mov  ds, ax
        mov  es, ax
        cld
        mov  si, ABS(gdt)             ; the GDT goes where it straddles two pages
        mov  ax, GDT_BASE >> 4
        mov  es, ax
        xor  di, di
        mov  cx, gdt_end - gdt
        rep  movsb
        xor  ax, ax
        mov  es, ax
        ENTER_PM pm32

        bits 32
pm32:   FLAT_DATA STACK0
        mov  ax, 0x28
        ltr  ax

        ; the frames the handler will hand out, filled while paging is still off
        mov  dword [0x400010], 0xCAFEF00D
        mov  dword [0x304000], 0x11111111
        mov  dword [0x303FFC], 0xBEEF0000
        mov  dword [0x301040], 0x0BADF00D
        mov  dword [0x305050], 0x55AA55AA

        ; the first 4 MB identity-mapped, user and writable, but for the pages under test
        mov  dword [DIRECTORY], TABLE | 7
        mov  edi, TABLE
        mov  eax, 7
        mov  ecx, 1024
.fill:  stosd
        add  eax, 0x1000
        loop .fill
        mov  dword [TABLE + 0x300 * 4], 0
        mov  dword [TABLE + 0x302 * 4], 0
        mov  dword [TABLE + 0x303 * 4], 0
        mov  dword [TABLE + 0x301 * 4], 0x301005     ; user, read-only
        mov  dword [TABLE + 0x306 * 4], 0
        mov  dword [DIRECTORY + 4], (TABLE + 0x1000) | 3   ; 4-8 MB: supervisor in both entries
        xor  eax, eax
        mov  ecx, 1024
        rep  stosd
        mov  dword [TABLE + 0x405 * 4], 0x305003
        mov  eax, DIRECTORY
        mov  cr3, eax
        mov  eax, cr0
        or   eax, 0x80000000
        mov  cr0, eax
        jmp  .paged
.paged:

        ; a load
t1:     mov  eax, [0x300010]
        EXPECT eax, 0xCAFEF00D, 1
        EXPECT dword [count], 1, 2
        EXPECT dword [log], 0, 3
        EXPECT dword [log + 4], 0x300010, 4
        EXPECT dword [FAULT_EIP], ABS(t1), 5

        ; a store after a flag-setting ADD
        mov  ebx, 0x12345678
        mov  eax, 0x80000000
        add  eax, eax                 ; CF ZF OF set, SF clear
t2:     mov  [0x302020], ebx
        pushfd
        pop  ecx
        and  ecx, 0x8C1
        EXPECT ecx, 0x841, 10
        EXPECT ebx, 0x12345678, 11
        EXPECT dword [count], 2, 12
        EXPECT dword [log + 8], 2, 13
        EXPECT dword [log + 12], 0x302020, 14
        EXPECT dword [FAULT_EIP], ABS(t2), 15
        mov  eax, [FAULT_FLAGS]
        and  eax, 0x8C1
        EXPECT eax, 0x841, 16
        EXPECT dword [0x302020], 0x12345678, 17

        ; ENTER: the second copy reads from page 303h
        mov  ebp, 0x304004
t3:     enter 8, 3
        EXPECT dword [count], 3, 20
        EXPECT dword [log + 16], 0, 21
        EXPECT dword [log + 20], 0x303FFC, 22
        EXPECT dword [STACK0 - 4], 0x304004, 23
        EXPECT dword [STACK0 - 8], 0x11111111, 24
        EXPECT dword [STACK0 - 12], 0xBEEF0000, 25
        EXPECT dword [STACK0 - 16], STACK0 - 4, 26
        EXPECT ebp, STACK0 - 4, 27
        EXPECT esp, STACK0 - 24, 28
        mov  esp, STACK0

        ; ring 3, with the GDT's second page taken away
        mov  dword [TABLE + 0x30 * 4], 0
        mov  eax, cr3
        mov  cr3, eax
        push dword 0x23
        push dword STACK3
        pushfd
        push dword 0x1B
        push dword ABS(ring3)
        iretd

ring3:  mov  ax, 0x33
        mov  ds, ax                   ; its descriptor is on the missing page
        mov  ax, ds
        mov  [ss:r3_ds], ax
        mov  ax, 0x23
        mov  ds, ax
        mov  dword [0x301040], 0xA5A5A5A5
        mov  eax, [0x405050]
        mov  [r3_eax], eax

        ; ENTER 4, 2: the old EBP and the copied frame pointer go to page 307h, the new frame
        ; pointer to page 306h, which is not present
        mov  dword [0x307004], 0x5A5A5A5A
        mov  dword [0x307000], 0x5A5A5A5A
        mov  dword [0x3070FC], 0x77777777
        mov  ebx, esp
        mov  esp, 0x307008
        mov  ebp, 0x307100
t4:     enter 4, 2
        mov  ecx, esp
        mov  esp, ebx
        EXPECT dword [count], 7, 50
        EXPECT dword [log + 48], 6, 51      ; user store, not present
        EXPECT dword [log + 52], 0x306FFC, 52
        EXPECT dword [FAULT_EIP], ABS(t4), 53
        EXPECT dword [seen_esp], 0x307008, 54
        EXPECT dword [seen_ebp], 0x307100, 55
        EXPECT dword [seen_below], 0x5A5A5A5A, 56
        EXPECT dword [seen_below + 4], 0x5A5A5A5A, 57
        EXPECT dword [0x307004], 0x307100, 58
        EXPECT dword [0x307000], 0x77777777, 59
        EXPECT dword [0x306FFC], 0x307004, 60
        EXPECT ebp, 0x307004, 61
        EXPECT ecx, 0x306FF8, 62
        int  0x30

back0:  mov  esp, STACK0
        mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        EXPECT dword [count], 7, 30
        EXPECT dword [log + 24], 0, 31      ; descriptor read: supervisor, not present
        EXPECT dword [log + 28], 0x30000, 32
        EXPECT word [r3_ds], 0x33, 33
        EXPECT dword [log + 32], 7, 34      ; user store, protection
        EXPECT dword [log + 36], 0x301040, 35
        EXPECT dword [log + 40], 5, 36      ; user load, protection
        EXPECT dword [log + 44], 0x405050, 37
        EXPECT dword [r3_eax], 0x55AA55AA, 38

        ; paging off: where the stores went
        mov  eax, cr0
        and  eax, 0x7FFFFFFF
        mov  cr0, eax
        EXPECT dword [0x401020], 0x12345678, 40
        EXPECT dword [0x402040], 0xA5A5A5A5, 41
        EXPECT dword [0x301040], 0x0BADF00D, 42
        mov  dword [RESULT], 1
        hlt

; The page-fault handler: logs the error code and CR2, installs the next listed entry.
pf_handler:
        push eax
        push ebx
        push ds
        mov  ax, 0x10
        mov  ds, ax
        mov  eax, [esp + 12]
        mov  [FAULT_ERR], eax
        mov  eax, [esp + 16]
        mov  [FAULT_EIP], eax
        mov  eax, [esp + 24]
        mov  [FAULT_FLAGS], eax
        test byte [esp + 20], 3
        jz   .ring0
        mov  [seen_ebp], ebp          ; from ring 3: what the interrupted code had
        mov  eax, [esp + 28]
        mov  [seen_esp], eax
        mov  ebx, [eax - 4]
        mov  [seen_below], ebx
        mov  ebx, [eax - 8]
        mov  [seen_below + 4], ebx
.ring0:
        mov  ebx, [count]
        mov  eax, [esp + 12]
        mov  [log + ebx * 8], eax
        mov  eax, cr2
        mov  [log + ebx * 8 + 4], eax
        mov  eax, [maps + ebx * 4]
        test eax, eax
        jnz  .have
        mov  eax, cr2
        and  eax, 0xFFFFF000
        or   eax, 7
.have:  push eax
        mov  eax, cr2
        shr  eax, 12
        pop  dword [TABLE + eax * 4]
        inc  dword [count]
        pop  ds
        pop  ebx
        pop  eax
        add  esp, 4
        iretd

to_ring0:
        jmp  0x08:ABS(back0)

        CATCHERS 32

        align 4
count:  dd 0
log:    times 16 dd 0
maps:   dd 0x400007, 0x401007, 0, 0, 0x402007, 0x305007, 0, 0
r3_ds:  dw 0
        align 4
r3_eax: dd 0
seen_esp:   dd 0
seen_ebp:   dd 0
seen_below: dd 0, 0                  ; the two dwords below the interrupted ESP

        GDT_FLAT
        GDT_RING3
        DESC ABS(tss), 0x67, 0x89, 0         ; 28 32-bit TSS
        DESC 0, 0xFFFFF, 0xF2, 0xC           ; 30 ring 3 data, on the next page
        TABLE_END gdt, GDT_BASE

idt:    CATCHER_IDT 14
        GATE 0x08, ABS(pf_handler), 0x8E, 0
        CATCHER_IDT_FROM 15, 32
        times 16 dq 0
        GATE 0x08, ABS(to_ring0), 0xEE, 0    ; 30h, open to ring 3
        TABLE_END idt

        TSS_RING0 STACK0
