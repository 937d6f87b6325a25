; Asks the VESA BIOS for its controller information, with "VBE2" at 1000:0000 and without at
; 1000:0400, then for the mode information of every mode in the list it gave, into 2000:0000
; onwards (256 bytes each), and of modes 4101h (3000:0000) and 0013h (3000:0100). Each call's
; AX goes to 0000:0600 (the two 4F00h calls, 4101h, 0013h) and 0000:0700 onwards (the list).
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  ax, 0x1000
        mov  es, ax
        xor  di, di
        mov  dword [es:di], 'VBE2'
        mov  ax, 0x4f00
        int  0x10
        mov  [0x600], ax
        mov  di, 0x400
        mov  dword [es:di], 0
        mov  ax, 0x4f00
        int  0x10
        mov  [0x602], ax
        mov  ax, [es:0x10]             ; the mode list's far pointer
        mov  fs, ax
        mov  si, [es:0x0e]
        mov  ax, 0x2000
        mov  es, ax
        xor  di, di
        mov  bx, 0x700
modes:  mov  cx, [fs:si]
        cmp  cx, 0xffff
        je   extra
        mov  ax, 0x4f01
        int  0x10
        mov  [bx], ax
        add  bx, 2
        add  si, 2
        add  di, 256
        jmp  modes
extra:  mov  ax, 0x3000
        mov  es, ax
        xor  di, di
        mov  cx, 0x4101
        mov  ax, 0x4f01
        int  0x10
        mov  [0x604], ax
        mov  di, 0x100
        mov  cx, 0x0013
        mov  ax, 0x4f01
        int  0x10
        mov  [0x606], ax
done:   cli
        hlt
        jmp  done
