; Loads a GDT register, which V86 mode does not allow: under the VCPI monitor the program is ended
; with return code FFh. Should the instruction pass, it ends with 00h.
        bits 16
        org  0x100
        lgdt [table]
        mov  ax, 0x4c00
        int  0x21
table:  dw 0
        dd 0
