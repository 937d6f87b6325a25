; Appends the line "x" to D.TXT (made when missing): one line per run, whatever handle 1 is.
        org  100h
        mov  ax, 3D01h              ; open for writing
        mov  dx, name
        int  21h
        jnc  .open
        mov  ah, 3Ch
        xor  cx, cx
        int  21h
        jc   .end
.open:  mov  bx, ax
        mov  ax, 4202h              ; to the end
        xor  cx, cx
        xor  dx, dx
        int  21h
        mov  ah, 40h
        mov  cx, 3
        mov  dx, line
        int  21h
        mov  ah, 3Eh
        int  21h
.end:   mov  ax, 4C00h
        int  21h
name    db   "C:\D.TXT", 0
line    db   "x", 13, 10
