; A .COM program for the scaler window tests: sets mode 13h through INT 10h, loads DAC entries 0-4
; and draws a figure: colour 1 where x - y = 60 or x + y = 260, colour 3 on line 20 from x 150 to
; 299, colour 2 in the block x 40-99, y 120-159, else 0. Then it sets mode 12h and mode 13h again,
; keeping memory and DAC, so that the whole figure is drawn in one frame: the SaI rules read two
; lines below a pixel, one more than a change redraws, so a figure drawn across frames can leave
; lines of its first frames as they were. After a key it sets pixel (200, 100) to 4; after another
; key it ends in mode 3.
        cpu  186
        org  100h
        mov  ax, 0013h
        int  10h
        mov  dx, 3C8h
        xor  al, al
        out  dx, al
        inc  dx
        mov  si, dac
        mov  cx, 15
.dac:   lodsb
        out  dx, al
        loop .dac
        push 0A000h
        pop  es
        cld
        xor  di, di
        xor  dx, dx              ; y
.row:   xor  bx, bx              ; x
.col:   mov  al, 1
        mov  cx, bx
        sub  cx, dx
        cmp  cx, 60
        je   .put
        mov  cx, bx
        add  cx, dx
        cmp  cx, 260
        je   .put
        mov  al, 3
        cmp  dx, 20
        jne  .block
        cmp  bx, 150
        jb   .block
        cmp  bx, 300
        jb   .put
.block: mov  al, 2
        cmp  bx, 40
        jb   .none
        cmp  bx, 100
        jae  .none
        cmp  dx, 120
        jb   .none
        cmp  dx, 160
        jb   .put
.none:  xor  al, al
.put:   stosb
        inc  bx
        cmp  bx, 320
        jb   .col
        inc  dx
        cmp  dx, 200
        jb   .row
        mov  ax, 1201h           ; the mode sets below keep the DAC
        mov  bl, 31h
        int  10h
        mov  ax, 0092h           ; mode 12h, memory kept: a picture of another size
        int  10h
        push ds                  ; four timer ticks, so that the new size is taken
        push 0040h
        pop  ds
        mov  cx, 4
.tick:  mov  ax, [6Ch]
.same:  cmp  ax, [6Ch]
        je   .same
        loop .tick
        pop  ds
        mov  ax, 0093h           ; mode 13h again, memory kept: drawn whole
        int  10h
        mov  ax, 1200h
        mov  bl, 31h
        int  10h
        xor  ah, ah
        int  16h
        mov  byte [es:100 * 320 + 200], 4
        xor  ah, ah
        int  16h
        mov  ax, 0003h
        int  10h
        mov  ax, 4C00h
        int  21h
; DAC entries 0-4, six bits a channel
dac     db   4, 6, 20
        db   63, 63, 63
        db   10, 40, 20
        db   63, 50, 0
        db   63, 0, 0
