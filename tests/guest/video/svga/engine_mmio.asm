; Drives the S3 engine in mode 101h through the memory-mapped window at A0000h (CRTC 53h bit 4):
; scissors left 30; a 50x30 fill at (10,20) in colour 3Ch; a 4-pixel-wide transfer of two rows
; at (100,50) from eight byte writes to A000:0000 (11h, 22h, ... 88h); the scissors opened again
; and the 50x30 from (10,20) copied to (200,100). Then the window closed, halted.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  ax, 0x4f02
        mov  bx, 0x0101
        int  0x10
        mov  dx, 0x3d4
        mov  al, 0x53
        out  dx, al
        inc  dx
        mov  al, 0x10
        out  dx, al
        mov  ax, 0xa000
        mov  es, ax
        mov  dword [es:0x8140], 0x0000a000   ; pixel control: the foreground mix for every pixel
        mov  dword [es:0x8138], 0x001e0000   ; top 0, left 30
        mov  dword [es:0x813c], 0x0fff0fff   ; bottom, right 4095
        mov  dword [es:0x8124], 0x3c          ; foreground colour
        mov  word [es:0x8136], 0x0027         ; foreground mix: colour, copy
        mov  dword [es:0x8100], 0x000a0014   ; x 10, y 20
        mov  dword [es:0x8148], 0x0031001d   ; major 49, minor 29
        mov  word [es:0x8118], 0x40b1
        mov  word [es:0x8136], 0x0047         ; pixel-transfer data, copy
        mov  dword [es:0x8100], 0x00640032   ; x 100, y 50
        mov  dword [es:0x8148], 0x00030000   ; major 3, minor 0
        mov  word [es:0x8118], 0x4131
        mov  al, 0x11
        xor  di, di
        mov  cx, 8
pixels: mov  [es:di], al
        add  al, 0x11
        inc  di
        loop pixels
        mov  dword [es:0x8138], 0x00000000   ; top and left 0
        mov  word [es:0x8136], 0x0067         ; screen data, copy
        mov  dword [es:0x8100], 0x000a0014
        mov  dword [es:0x8108], 0x00c80064   ; destination x 200, y 100
        mov  dword [es:0x8148], 0x0031001d
        mov  word [es:0x8118], 0xc0b1
        mov  dx, 0x3d4
        mov  al, 0x53
        out  dx, al
        inc  dx
        xor  al, al
        out  dx, al
done:   cli
        hlt
        jmp  done
