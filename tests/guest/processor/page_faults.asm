; Real-mode pieces for the page-fault tests, loaded at 0000:1000; the test turns paging on under
; them (directory at 70000h, its first table at 71000h) and starts one entry point at a time.
; The page-fault handler (vector 14) records what it sees and installs the table entry the test
; left in new_pte for the faulting page; nest_handler maps the faulting page and then touches
; the next one, so every delivery raises another inside its handler.
        bits 16
        org  0x1000
table   equ  0x71000

; The test finds the entry points and handlers through this table at the start.
        dw   store_fault, nested, enter_copy, user_store, pf_handler, nest_handler, fault_at, rep_copy
        dw   enter_deep, fpu_fault, fpu_at, one_copy, one_load, mul_fault, mul_at
        dw   mul_then_load, mul_load_at

        align 16
count:      dw 0                  ; handler entries
seen_ip:    dw 0
seen_cs:    dw 0
seen_flags: dw 0
seen_cr2:   dd 0
new_pte:    dd 0
after_flags: dw 0
seen_sp:    dw 0                  ; SP and BP of the interrupted code
seen_bp:    dw 0

; CMP sets CF, SF and OF; the store to page 200h faults; the handler's frame holds those flags and
; the store's own address; afterwards the flags are still the CMP's and the next INC runs once.
store_fault:
        mov  ax, 0x1234
        cmp  al, 0x80
fault_at:
        a32 mov [0x200010], ax
        pushf
        pop  word [after_flags]
        inc  cx
        hlt

; A read of page 200h; each handler maps its page and reads the next, 17 deep.
nested: a32 mov al, [0x200000]
        hlt

; ENTER 4,3 with BP at a page boundary + 2: the second frame-pointer copy reads the page below,
; which is not present.
enter_copy:
        enter 4, 3
        hlt

; ENTER 0,10 with SP 20 bytes above a page that is not present: the last of its eleven
; stores goes there, while the handler's frame stays on the page above.
enter_deep:
        enter 0, 10
        hlt

; A store to page 220h, which the test links read-only for user mode.
user_store:
        a32 mov word [0x220010], 0x5678
        hlt

; REP MOVSB with ESI, EDI and ECX from the test: the copy runs into a page that is not present.
rep_copy:
        a32 rep movsb
        hlt

; MOVSB and LODSW without REP, with ESI and EDI from the test: the one element is in a page that
; is not present.
one_copy:
        a32 movsb
        hlt
one_load:
        a32 lodsw
        hlt

; An FPU load from page 200h after a CMP whose flags the XOR after it replaces: the handler's
; frame has the load's address and the CMP's flags.
fpu_fault:
        mov  ax, 0x1234
        cmp  al, 0x80
fpu_at: a32 fld dword [0x200010]
        xor  cx, cx
        hlt

; A MUL of a word in page 200h after a CMP: the handler's frame has the multiply's address and
; the CMP's flags; then the multiply completes once with its own flags.
mul_fault:
        mov  ax, 0x1234
        cmp  al, 0x80
mul_at: a32 mul word [0x200010]
        pushf
        pop  word [after_flags]
        hlt

; A multiply, then a load that faults, then a setter of every flag: the handler sees the
; multiply's flags (CF, OF and ZF its own, SF, AF and PF the CMP's).
mul_then_load:
        mov  ax, 0x1234
        mov  cx, 3
        cmp  al, 0x80
        mul  cx
mul_load_at: a32 mov bx, [0x200010]
        sub  bx, cx
        pushf
        pop  word [after_flags]
        hlt

pf_handler:
        push bp
        mov  bp, sp
        push eax
        push ebx
        inc  word [count]
        mov  ax, [bp + 2]
        mov  [seen_ip], ax
        mov  ax, [bp + 4]
        mov  [seen_cs], ax
        mov  ax, [bp + 6]
        mov  [seen_flags], ax
        lea  ax, [bp + 8]
        mov  [seen_sp], ax
        mov  ax, [bp]
        mov  [seen_bp], ax
        mov  eax, cr2
        mov  [seen_cr2], eax
        shr  eax, 12
        mov  ebx, eax
        mov  eax, [new_pte]
        a32 mov [ebx * 4 + table], eax
        pop  ebx
        pop  eax
        pop  bp
        iret

nest_handler:
        push eax
        push ebx
        inc  word [count]
        mov  eax, cr2
        mov  ebx, eax
        shr  ebx, 12
        and  eax, 0xFFFFF000
        or   al, 7
        a32 mov [ebx * 4 + table], eax
        mov  ebx, cr2
        add  ebx, 0x1000
        a32 mov al, [ebx]
        pop  ebx
        pop  eax
        iret
