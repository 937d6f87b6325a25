; Switches to protected mode through INT 15h AH=89h with its own descriptor table, then records
; what it finds there at 0:0500 and halts with interrupts off. Entered at 0000:7C00.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  sp, 0x7000
        mov  si, table
        mov  bx, 0x2028          ; master vectors from 20h, slave from 28h
        mov  cx, pm_entry
        mov  ah, 0x89
        int  0x15
        mov  word [0x500], 0xdead   ; only when the switch failed
        hlt

pm_entry:                        ; 16-bit protected mode, CS = 30h
        mov  word [0x500], 0x1234
        mov  [0x502], ds
        mov  [0x504], es
        mov  [0x506], ss
        mov  [0x508], cs
        mov  [0x50a], sp
        mov  word [es:0x0000], 0x5678   ; ES has base 10000h
        pushf
        pop  ax
        mov  [0x50c], ax
        mov  [0x50e], bx
        hlt

        align 8
table:  dq   0                                       ; 00h
        dw   table_end - table - 1, table            ; 08h: the GDT (this table)
        db   0, 0x93, 0, 0
        dw   0x03ff, 0x0000                          ; 10h: the IDT
        db   0, 0x93, 0, 0
        dw   0xffff, 0x0000                          ; 18h: DS, base 0
        db   0x00, 0x92, 0x00, 0x00
        dw   0xffff, 0x0000                          ; 20h: ES, base 10000h
        db   0x01, 0x92, 0x00, 0x00
        dw   0xffff, 0x0000                          ; 28h: SS, base 0
        db   0x00, 0x92, 0x00, 0x00
        dw   0xffff, 0x0000                          ; 30h: CS, 16-bit, base 0
        db   0x00, 0x9a, 0x00, 0x00
        dw   0xffff, 0x0000                          ; 38h: for the BIOS's own code
        db   0x0f, 0x9a, 0x00, 0x00
table_end:
