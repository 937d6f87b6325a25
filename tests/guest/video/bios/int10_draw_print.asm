; Sets mode 13h through INT 10h, draws a band of colour bars with AH=0Ch and a block written
; straight into video memory, then (unless the byte at 0:0500 is 1) sets mode 3, hides the
; cursor and prints a line with AH=0Eh, and halts with interrupts off:
;   mode 13h: pixel (x, 10..19) = x AND FFh for x 0..255 (AH=0Ch), pixels (100..131, 50..65) = 28h
;   mode 3:   "Velmor BIOS" then CR LF and "ok", attribute 07h from the cleared screen
        bits 16
        org  0x7c00
stop    equ  0x500
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  ax, 0x0013
        int  0x10
        mov  dx, 10              ; row
rows:   xor  cx, cx              ; column
bars:   mov  al, cl
        mov  ah, 0x0c
        xor  bh, bh
        int  0x10
        inc  cx
        cmp  cx, 256
        jb   bars
        inc  dx
        cmp  dx, 20
        jb   rows
        mov  ax, 0xa000
        mov  es, ax
        mov  di, 50 * 320 + 100
        mov  bx, 16
block:  mov  cx, 32
        mov  al, 0x28
        rep  stosb
        add  di, 320 - 32
        dec  bx
        jnz  block
        cmp  byte [stop], 1
        je   done
        mov  ax, 0x0003
        int  0x10
        mov  ah, 0x01
        mov  cx, 0x2000          ; cursor off
        int  0x10
        mov  si, message
print:  lodsb
        test al, al
        jz   done
        mov  ah, 0x0e
        mov  bx, 0x0007
        int  0x10
        jmp  print
done:   cli
        hlt
        jmp  done
message db   "Velmor BIOS", 13, 10, "ok", 0
