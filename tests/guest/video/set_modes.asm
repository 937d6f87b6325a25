; Sets video mode 3, 13h or 12h (0, 1 or 2 in the byte at 0:0500) through the adapter's ports
; from the parameter-table registers, loads the DAC, draws a pattern and halts with
; interrupts off:
;   mode 3:   a font in plane 2, glyph row r of character c = (37c + 11r) ^ 16r ^ (c >> 3);
;             cell n holds character n and attribute 3n AND 7Fh; the cursor off the screen
;   mode 13h: pixel (x, y) = 3x ^ 5y ^ (x >> 4)
;   mode 12h: pixel (x, y) = ((x >> 3) + y) AND 0Fh, written with write mode 2
; DAC entry i = (i AND 63, (7i + 5) AND 63, (13i + 1) AND 63).
        bits 16
        org  0x7c00
mode    equ  0x500
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  bl, [mode]
        xor  bh, bh
        mov  al, 59              ; bytes per register set
        mul  bl
        mov  si, sets
        add  si, ax
        call load_registers
        call load_dac
        cmp  byte [mode], 1
        je   draw13
        ja   draw12
        jmp  draw3

; ---- registers: misc, sequencer 1-4, CRTC 0-24, attribute 0-19, graphics 0-8 ----
load_registers:
        mov  dx, 0x3c2
        lodsb
        out  dx, al
        mov  dx, 0x3c4
        mov  ah, 1
.seq:   mov  al, ah
        out  dx, al
        inc  dx
        lodsb
        out  dx, al
        dec  dx
        inc  ah
        cmp  ah, 5
        jb   .seq
        mov  dx, 0x3d4
        mov  ax, 0x0011          ; CRTC 0-7 writable
        out  dx, ax
        xor  ah, ah
.crtc:  mov  al, ah
        out  dx, al
        inc  dx
        lodsb
        out  dx, al
        dec  dx
        inc  ah
        cmp  ah, 25
        jb   .crtc
        mov  dx, 0x3da
        in   al, dx
        mov  dx, 0x3c0
        xor  ah, ah
.attr:  mov  al, ah
        out  dx, al
        lodsb
        out  dx, al
        inc  ah
        cmp  ah, 20
        jb   .attr
        mov  dx, 0x3ce
        xor  ah, ah
.gctl:  mov  al, ah
        out  dx, al
        inc  dx
        lodsb
        out  dx, al
        dec  dx
        inc  ah
        cmp  ah, 9
        jb   .gctl
        mov  dx, 0x3c0
        mov  al, 0x20            ; the palette back to the display
        out  dx, al
        ret

load_dac:
        mov  dx, 0x3c8
        xor  al, al
        out  dx, al
        inc  dx
        xor  cx, cx
.entry: mov  al, cl
        and  al, 63
        out  dx, al
        mov  al, cl
        mov  bl, 7
        mul  bl
        add  al, 5
        and  al, 63
        out  dx, al
        mov  al, cl
        mov  bl, 13
        mul  bl
        inc  al
        and  al, 63
        out  dx, al
        inc  cx
        cmp  cx, 256
        jb   .entry
        ret

draw13: mov  ax, 0xa000
        mov  es, ax
        xor  di, di
        xor  bx, bx              ; y
.row:   xor  cx, cx              ; x
.px:    mov  ax, cx
        mov  dx, cx
        shl  ax, 1
        add  ax, cx              ; 3x
        mov  bp, ax
        mov  ax, bx
        shl  ax, 2
        add  ax, bx              ; 5y
        xor  ax, bp
        shr  dx, 4
        xor  ax, dx
        stosb
        inc  cx
        cmp  cx, 320
        jb   .px
        inc  bx
        cmp  bx, 200
        jb   .row
        jmp  done

draw12: mov  dx, 0x3ce
        mov  ax, 0x0205          ; write mode 2
        out  dx, ax
        mov  ax, 0xa000
        mov  es, ax
        xor  di, di
        xor  bx, bx              ; y
.row:   xor  cx, cx              ; byte column = x >> 3
.col:   mov  ax, cx
        add  ax, bx
        and  al, 0x0f
        stosb
        inc  cx
        cmp  cx, 80
        jb   .col
        inc  bx
        cmp  bx, 480
        jb   .row
        jmp  done

draw3:  mov  dx, 0x3c4
        mov  ax, 0x0402          ; map mask: plane 2
        out  dx, ax
        mov  dx, 0x3ce
        mov  ax, 0x0005          ; no odd/even
        out  dx, ax
        mov  ax, 0x0406          ; A0000h, 64 KB, chain odd/even off
        out  dx, ax
        mov  ax, 0xa000
        mov  es, ax
        xor  bx, bx              ; character
.char:  xor  cx, cx              ; row
.grow:  mov  ax, bx
        mov  dl, 37
        mul  dl                  ; 37c (low byte kept)
        mov  dh, al
        mov  al, cl
        mov  dl, 11
        mul  dl
        add  al, dh              ; 37c + 11r
        mov  dl, cl
        shl  dl, 4
        xor  al, dl
        mov  dl, bl
        shr  dl, 3
        xor  al, dl
        mov  di, bx
        shl  di, 5
        add  di, cx
        stosb
        inc  cx
        cmp  cx, 16
        jb   .grow
        inc  bx
        cmp  bx, 256
        jb   .char
        mov  dx, 0x3c4
        mov  ax, 0x0f02
        out  dx, ax
        mov  dx, 0x3ce
        mov  ax, 0x1005
        out  dx, ax
        mov  ax, 0x0e06          ; B8000h with chain odd/even
        out  dx, ax
        mov  dx, 0x3d4
        mov  ax, 0x3f0e          ; the cursor off the screen
        out  dx, ax
        mov  ax, 0xff0f
        out  dx, ax
        mov  ax, 0xb800
        mov  es, ax
        xor  di, di
        xor  cx, cx              ; cell
.cell:  mov  al, cl
        stosb
        mov  ax, cx
        mov  dx, cx
        shl  ax, 1
        add  ax, dx
        and  al, 0x7f
        stosb
        inc  cx
        cmp  cx, 2000
        jb   .cell

done:   cli
        hlt

sets:
; mode 3 (record 18h)
        db 0x67
        db 0x00, 0x0F, 0x00, 0x07
        db 0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00
        db 0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF
        db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F
        db 0x0C, 0x00, 0x0F, 0x08
        db 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x0F, 0xFF
; mode 13h (record 1Ch)
        db 0x63
        db 0x01, 0x0F, 0x00, 0x0E
        db 0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00
        db 0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF
        db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
        db 0x41, 0x00, 0x0F, 0x00
        db 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF
; mode 12h (record 1Bh)
        db 0xE3
        db 0x01, 0x0F, 0x00, 0x02
        db 0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00
        db 0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF
        db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F
        db 0x01, 0x00, 0x0F, 0x00
        db 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF
