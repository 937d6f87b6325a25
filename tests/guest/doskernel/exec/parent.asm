; Runs C:\CHILD.COM with a command tail and FCB, C:\CHILD.EXE and C:\TSR.COM through INT 21h
; 4B00h; records each return code (4Dh) and the largest free block (48h) before and after the
; first two. Ends with CLI and HLT; results at 300h.
        bits 16
        org  0x100
        mov  ax, cs
        mov  ds, ax
        mov  es, ax
        call largest
        mov  [free0], bx
        mov  dx, name_com
        call run
        mov  [rc_com], ax
        mov  dx, name_exe
        call run
        mov  [rc_exe], ax
        call largest
        mov  [free1], bx
        mov  dx, name_tsr
        call run
        mov  [rc_tsr], ax
        mov  word [status], 0x600d
        cli
        hlt

; EXEC the program at DS:DX; AX = its return word, or the error with the status set.
run:    mov  [block + 4], cs
        mov  [block + 8], cs
        mov  [block + 12], cs
        mov  bx, block
        mov  ax, 0x4b00
        int  0x21
        jc   fail
        mov  ax, cs                  ; the registers came back from the parent's frame
        mov  bx, ds
        cmp  ax, bx
        jne  fail
        mov  ah, 0x4d
        int  0x21
        ret
fail:   mov  [status], ax
        cli
        hlt

largest: mov ah, 0x48
        mov  bx, 0xffff
        int  0x21
        ret

name_com: db "C:\CHILD.COM", 0
name_exe: db "C:\CHILD.EXE", 0
name_tsr: db "C:\TSR.COM", 0
block:  dw   0
        dw   tail, 0
        dw   fcb1, 0
        dw   fcb2, 0
tail:   db   9, " hello w1", 13
fcb1:   db   3, "HELLO   W1 ", 0, 0, 0, 0
fcb2:   times 16 db 0
        times 0x300 - ($ - $$) - 0x100 db 0
status: dw   0
rc_com: dw   0
rc_exe: dw   0
rc_tsr: dw   0
free0:  dw   0
free1:  dw   0
