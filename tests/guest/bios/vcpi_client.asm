; A VCPI client: checks the DEh services from real mode, switches with DEh 0Ch into its own 32-bit
; protected mode (its GDT, IDT and TSS, CR3 = 0), takes a page through a far call to the "VCPI PM"
; entry, switches back with DE0Ch and then, in V86 mode under the monitor, waits for a timer tick,
; reads ports 0FF0h and 1000h, runs C:\LGDT.COM and writes its rows of AX, BX, CX, DX to
; C:\VCPI.DAT. The word at 102h becomes 600Dh when it is done (or its error code); it then halts
; for ever. Loaded at PSP:0100h owning a 64 KB block.
        bits 16
        org  0x100
        jmp  short main
done:   dw   0
main:   mov  ax, cs
        mov  ds, ax
        mov  es, ax
        mov  [psp], ax
        movzx eax, ax
        shl  eax, 4
        mov  [base], eax
        mov  di, rows
        ; DEh 00h: CX = 0, DI = 0012h, then other values.
        push di
        xor  cx, cx
        mov  di, 0x12
        mov  ax, 0xde00
        int  0x67
        pop  di
        call row                        ; 0
        push di
        mov  cx, 1
        mov  di, 0x12
        mov  ax, 0xde00
        xor  bx, bx
        int  0x67
        pop  di
        call row                        ; 1
        ; One EMS page mapped at frame page 0 for the page table and DEh 06h.
        mov  ah, 0x43
        mov  bx, 1
        int  0x67
        mov  [ems_handle], dx
        mov  ax, 0x4400
        xor  bx, bx
        int  0x67
        ; DEh 01h: the page table into PAGETAB, the descriptors into the GDT at 20h.
        push di
        mov  di, PAGETAB
        mov  si, gdt + 0x20
        mov  ax, 0xde01
        int  0x67
        mov  cx, di
        sub  cx, PAGETAB
        pop  di
        mov  [entry], ebx
        mov  edx, ebx
        shr  edx, 16
        call row                        ; 2: AX, entry low, DI advance, entry high
        mov  ax, [PAGETAB + 0x10 * 4 + 2]
        mov  bx, [PAGETAB + 0xff * 4 + 2]
        mov  cx, [PAGETAB + 0xff * 4]
        mov  dx, [PAGETAB]
        call row                        ; 3: entry 10h high, FFh high, FFh low, entry 0 low
        mov  ax, [gdt + 0x20]
        mov  bx, [gdt + 0x22]
        mov  cx, [gdt + 0x24]
        mov  dx, [gdt + 0x26]
        call row                        ; 4: the code descriptor
        mov  ax, [gdt + 0x30]
        mov  bx, [gdt + 0x32]
        mov  cx, [gdt + 0x34]
        mov  dx, [gdt + 0x36]
        call row                        ; 5: the second data descriptor
        mov  ax, 0xde02
        int  0x67
        mov  ebx, edx
        mov  ax, 0xde03
        int  0x67
        mov  [free_before], edx
        mov  ax, bx
        shr  ebx, 16
        mov  cx, dx
        shr  edx, 16
        call row                        ; 6: DEh 02h, DEh 03h
        mov  ax, 0xde04
        int  0x67
        mov  [page], edx
        push ax
        mov  ax, 0xde03
        int  0x67
        mov  ecx, [free_before]
        sub  ecx, edx                   ; pages taken
        mov  dx, cx
        pop  ax
        mov  bx, [page]
        mov  cx, [page + 2]
        call row                        ; 7: DEh 04h, its page, one page fewer
        mov  edx, [page]
        mov  ax, 0xde05
        int  0x67
        mov  bl, ah
        mov  edx, [page]
        mov  ax, 0xde05
        int  0x67
        mov  bh, ah                     ; the same page again: no longer given out
        mov  edx, 0x10000
        mov  ax, 0xde05
        int  0x67
        mov  cl, ah                     ; a page it never got
        mov  edx, 0xfffff000
        mov  ax, 0xde05
        int  0x67
        mov  ch, ah                     ; beyond memory: ignored
        xor  ax, ax
        xor  dx, dx
        call row                        ; 8
        ; DEh 06h at the mapped frame page, at 10h, then unmapped at E1h.
        mov  cx, 0xe0
        mov  ax, 0xde06
        int  0x67
        shr  edx, 12
        mov  bx, dx
        mov  cx, [PAGETAB + 0xe0 * 4 + 1]
        shr  cx, 4
        mov  dx, [PAGETAB + 0xe3 * 4 + 1]
        shr  dx, 4
        call row                        ; 9: AX, E0h's page, the table's E0h and E3h pages
        mov  ax, 0x4400
        mov  bx, 0xffff
        mov  dx, [ems_handle]
        int  0x67
        mov  cx, 0x10
        mov  ax, 0xde06
        int  0x67
        mov  bx, dx
        shr  edx, 16
        mov  si, dx
        mov  cx, 0xe1
        mov  ax, 0xde06
        push ax
        int  0x67
        mov  dx, ax
        pop  cx
        mov  cx, si
        mov  ax, 0
        call row                        ; 10: -, 10h's address low, high, E1h unmapped
        mov  bl, 0x50
        mov  cl, 0x58
        mov  ax, 0xde0b
        int  0x67
        mov  ax, 0xde0a
        int  0x67
        xor  dx, dx
        call row                        ; 11: bases after 0Bh
        mov  bl, 0x08
        mov  cl, 0x70
        mov  ax, 0xde0b
        int  0x67

        ; Protected mode: the GDT's own entries get the program's base.
        mov  eax, [base]
        mov  si, gdt + 0x08
        call set_base
        mov  eax, [base]
        mov  si, gdt + 0x10
        call set_base
        mov  eax, [base]
        add  eax, tss
        mov  si, gdt + 0x18
        call set_base
        mov  eax, [base]
        add  eax, gdt
        mov  [gdtr + 2], eax
        mov  eax, [base]
        add  eax, gdtr
        mov  [switch + 4], eax
        mov  eax, [base]
        add  eax, idtr
        mov  [switch + 8], eax
        mov  [v86_sp], sp
        mov  [row_at], di
        mov  esi, [base]
        add  esi, switch
        mov  ax, 0xde0c
        int  0x67
        mov  word [done], 0xbad1         ; DEh 0Ch came back
.hang:  hlt
        jmp  .hang

set_base:                               ; descriptor at SI gets base EAX
        mov  [si + 2], ax
        shr  eax, 16
        mov  [si + 4], al
        mov  [si + 7], ah
        ret

row:    stosw
        mov  ax, bx
        stosw
        mov  ax, cx
        stosw
        mov  ax, dx
        stosw
        ret

        bits 32
pm32:   mov  ax, 0x10
        mov  ss, ax
        mov  esp, PMSTACK
        mov  ds, ax
        mov  es, ax
        stc
        pushfd
        pop  dword [pm_flags]
        mov  [pm_esp], esp
        push dword [pm_flags]
        popfd
        mov  ax, 0xde04
        call far dword [entry]
        pushfd
        pop  ecx
        xor  ebx, ebx
        cmp  esp, [pm_esp]
        jne  .esp
        or   bl, 1
.esp:   cmp  ecx, [pm_flags]
        jne  .flags
        or   bl, 2
.flags: mov  [pm_row], ax
        mov  [pm_row + 2], edx
        mov  [pm_row + 6], bx
        ; Back to V86 mode: GS, FS, DS, ES, SS, ESP, EFLAGS, CS, EIP.
        movzx eax, word [psp]
        push eax
        push eax
        push eax
        push eax
        push eax
        movzx ebx, word [v86_sp]
        push ebx
        push dword 0
        push eax
        push dword v86
        mov  ax, 0xde0c
        call far dword [entry]
        mov  ax, 0x10                   ; DE0Ch came back
        mov  ds, ax
        mov  word [done], 0xbad2
.hang:  jmp  .hang

        bits 16
v86:    mov  di, [row_at]
        mov  ax, [pm_row]
        mov  bx, [pm_row + 2]
        mov  cx, [pm_row + 4]
        mov  dx, [pm_row + 6]
        call row                        ; 12: DE04h in protected mode; ESP and flags kept
        ; V86 mode: the machine status word shows protected mode; a tick comes.
        smsw ax
        and  ax, 1
        push ax
        push es
        xor  bx, bx
        mov  es, bx
        mov  ebx, [es:0x46c]
        sti
        mov  cx, 200
.tick:  hlt
        cmp  ebx, [es:0x46c]
        jne  .ticked
        loop .tick
.ticked: pop es
        mov  bx, cx                     ; 0: no tick
        mov  dx, 0x0ff0
        in   al, dx
        mov  cl, al
        mov  dx, 0x1000
        in   al, dx
        mov  ch, al
        in   ax, dx
        mov  dx, ax
        pop  ax
        call row                        ; 13: PE, waits left, ports 0FF0h and 1000h, word at 1000h
        mov  [block + 4], cs
        mov  [block + 8], cs
        mov  [block + 12], cs
        mov  bx, block
        mov  dx, child
        mov  ax, 0x4b00
        int  0x21
        mov  bx, 0
        adc  bx, 0
        push cs
        pop  ds
        mov  ah, 0x4d
        int  0x21
        mov  cx, 0
        mov  dx, 0
        call row                        ; 14: LGDT.COM's return word, EXEC's carry
        ; A divide error reaches the real-mode handler; MOV from and to CR0 are emulated.
        mov  ax, 0x3500
        int  0x21
        push es
        push bx
        mov  ax, 0x2500
        mov  dx, div0
        int  0x21
        xor  ax, ax
        xor  bl, bl
        div  bl
        pop  dx
        pop  ds
        mov  ax, 0x2500
        int  0x21
        push cs
        pop  ds
        push cs
        pop  es
        mov  eax, cr0
        mov  cr0, eax
        mov  bx, ax
        mov  ax, [div_seen]
        xor  cx, cx
        xor  dx, dx
        call row                        ; 15: the divide handler ran, CR0 as V86 code reads it
        mov  [row_at], di
        ; The rows through INT 21h.
        mov  ah, 0x3c
        xor  cx, cx
        mov  dx, fname
        int  0x21
        jc   .fail
        mov  bx, ax
        mov  ah, 0x40
        mov  cx, [row_at]
        sub  cx, rows
        mov  dx, rows
        int  0x21
        jc   .fail
        mov  ah, 0x3e
        int  0x21
        mov  ax, 0x600d
.fail:  mov  [done], ax
.end:   hlt
        jmp  .end

div0:   push bp                         ; skips the two-byte DIV BL
        mov  bp, sp
        add  word [bp + 2], 2
        mov  word [cs:div_seen], 1
        pop  bp
        iret

fname:  db "C:\VCPI.DAT", 0
child:  db "C:\LGDT.COM", 0
block:  dw 0, 0x80, 0, 0x5c, 0, 0x6c, 0
psp:    dw 0
div_seen: dw 0
base:   dd 0
ems_handle: dw 0
free_before: dd 0
page:   dd 0
entry:  dd 0
        dw 0x20
v86_sp: dw 0
row_at: dw 0
pm_flags: dd 0
pm_esp: dd 0
pm_row: times 8 db 0
        align 8
gdt:    dq 0
        dw 0xffff, 0, 0x9a00, 0x0040    ; 08h: this program's code, 32-bit
        dw 0xffff, 0, 0x9200, 0x0040    ; 10h: its data, 32-bit
        dw 0x0067, 0, 0x8900, 0x0000    ; 18h: its TSS
        times 3 dq 0                    ; 20h-30h: the VCPI descriptors
gdt_end:
gdtr:   dw gdt_end - gdt - 1
        dd 0
idtr:   dw 0
        dd 0
switch: dd 0                            ; CR3
        dd 0, 0                         ; GDTR and IDTR addresses
        dw 0, 0x18                      ; LDTR, TR
        dd pm32
        dw 0x08
tss:    times 0x68 db 0
rows:

PAGETAB equ 0x4000
PMSTACK equ 0x6000
