; Draws on the 6845 machines, then halts with interrupts off. The byte at 0:0500 picks the case,
; 0:0501 and 0:0502 are its parameters. Patterns: f(i) = low byte of 7i XOR (i >> 5) at video
; memory offset i, g(i) = f(i) XOR FFh.
;   0: INT 10h mode [0501h]. Text modes: cell n holds character n and attribute 3n (mode 7:
;      attributes 00h, 01h, 07h, 08h, 70h, 80h, 88h in turn), cursor at row 2, column 5.
;      Graphics modes: f over 32 KB at B800h, then, unless [0502h] is FFh, the colour select
;      [0502h] through INT 10h AH=0Bh (BH=1 its bit 5, BH=0 its bits 0-4).
;   1: mode 6, f, then composite colour through the ports: 3D8h = 1Ah, 3D9h = 0Fh.
;   2: mode 3, then 160x100 in 16 colours: cell n holds DEh with attribute 5n XOR (n >> 6),
;      CRTC R4 = 7Fh, R6 = 64h, R9 = 01h, 3D8h = 09h (blink off).
;   3: Hercules 720x348 graphics: 3BFh = 03h, the CRTC, 3B8h = [0501h]; f at B000h, g at B800h.
;   4: Tandy mode 9, f at B800h, then 3DFh = E6h (draw page 6, CPU page 4) and g at B800h.
        bits 16
        org  0x7c00
case    equ  0x500
param1  equ  0x501
param2  equ  0x502
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  al, [case]
        cmp  al, 1
        je   composite
        cmp  al, 2
        je   tweak
        cmp  al, 3
        je   hercules
        cmp  al, 4
        je   pageflip

; ---- case 0 ----
        xor  ah, ah
        mov  al, [param1]
        int  0x10
        mov  al, [param1]
        cmp  al, 3
        jbe  text
        cmp  al, 7
        je   text
        mov  ax, 0xb800
        call fill_f
        mov  bl, [param2]
        cmp  bl, 0xff
        je   done
        push bx
        mov  ah, 0x0b
        mov  bh, 1
        shr  bl, 5
        and  bl, 1
        int  0x10
        pop  bx
        mov  ah, 0x0b
        xor  bh, bh
        and  bl, 0x1f
        int  0x10
        jmp  done

text:   mov  ax, 0xb800
        cmp  byte [param1], 7
        jne  .seg
        mov  ax, 0xb000
.seg:   mov  es, ax
        xor  di, di
        xor  cx, cx             ; cell number
.cell:  mov  al, cl
        stosb
        cmp  byte [param1], 7
        je   .mono
        mov  al, cl
        mov  ah, 3
        mul  ah
        jmp  .attr
.mono:  mov  ax, cx
        xor  dx, dx
        mov  bx, 7
        div  bx
        mov  bx, dx
        mov  al, [mono_attrs + bx]
.attr:  stosb
        inc  cx
        cmp  cx, 2000
        jb   .cell
        mov  ah, 0x02
        xor  bh, bh
        mov  dx, 0x0205
        int  0x10
        jmp  done

composite:
        mov  ax, 0x0006
        int  0x10
        mov  ax, 0xb800
        call fill_f
        mov  dx, 0x3d8
        mov  al, 0x1a
        out  dx, al
        inc  dx
        mov  al, 0x0f
        out  dx, al
        jmp  done

tweak:  mov  ax, 0x0003
        int  0x10
        mov  ax, 0xb800
        mov  es, ax
        xor  di, di
        xor  cx, cx
.cell:  mov  al, 0xde
        stosb
        mov  ax, cx
        mov  bl, 5
        mul  bl                 ; low byte of 5n
        mov  bx, cx
        shr  bx, 6
        xor  al, bl
        stosb
        inc  cx
        cmp  cx, 8000
        jb   .cell
        mov  dx, 0x3d4
        mov  ax, 0x7f04
        out  dx, ax
        mov  ax, 0x6406
        out  dx, ax
        mov  ax, 0x0109
        out  dx, ax
        mov  dx, 0x3d8
        mov  al, 0x09
        out  dx, al
        jmp  done

hercules:
        mov  dx, 0x3bf
        mov  al, 0x03
        out  dx, al
        mov  si, herc_crtc
        mov  dx, 0x3b4
        xor  bl, bl             ; register index
.crtc:  mov  ah, [si]
        mov  al, bl
        out  dx, ax             ; index, then data at 3B5h
        inc  si
        inc  bl
        cmp  bl, 10
        jb   .crtc
        mov  dx, 0x3b8
        mov  al, [param1]
        out  dx, al
        mov  ax, 0xb000
        call fill_f
        mov  ax, 0xb800
        call fill_g
        jmp  done

pageflip:
        mov  ax, 0x0009
        int  0x10
        mov  ax, 0xb800
        call fill_f
        mov  dx, 0x3df
        mov  al, 0xe6
        out  dx, al
        mov  ax, 0xb800
        call fill_g
        jmp  done

; f over 32 KB at segment AX
fill_f: xor  bp, bp
        jmp  fill
fill_g: mov  bp, 0xff
fill:   mov  es, ax
        xor  di, di
.byte:  mov  ax, di
        mov  bx, 7
        mul  bx
        mov  bx, di
        shr  bx, 5
        xor  ax, bx
        xor  ax, bp
        stosb
        cmp  di, 0x8000
        jb   .byte
        ret

done:   cli
        hlt
        jmp  done

mono_attrs: db 0x00, 0x01, 0x07, 0x08, 0x70, 0x80, 0x88
herc_crtc:  db 0x35, 0x2d, 0x2e, 0x07, 0x5b, 0x02, 0x57, 0x57, 0x02, 0x03
