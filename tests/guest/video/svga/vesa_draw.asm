; Sets mode 4101h (640x480, 256 colours, linear frame buffer) and draws colour (x XOR 3y) AND FFh
; at every pixel: rows 0-159 through the A000h window with AH=4Fh AL=05h banks, rows 160-319
; with the window function the mode information gives, rows 320-479 in flat protected mode
; through the linear frame buffer at C0000000h. Then, still in protected mode, through the
; entry points of 4F0Ah: the window at bank 4 and 256 bytes of AAh through A0000h, palette entry
; 7 = (15h, 00h, 3Fh) from a table at 20000h, and the display start one row down. Halts with
; interrupts off.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  ax, 0x4f02
        mov  bx, 0x4101
        int  0x10
        mov  ax, 0x1000                ; the mode information: the window function at 0Ch
        mov  es, ax
        xor  di, di
        mov  ax, 0x4f01
        mov  cx, 0x0101
        int  0x10
        mov  eax, [es:0x0c]
        mov  [winfunc], eax
        mov  ax, 0x4f0a                ; the protected-mode table, as linear addresses
        xor  bx, bx
        int  0x10
        movzx eax, word [es:di]
        movzx ebx, di
        mov  dx, es
        movzx edx, dx
        shl  edx, 4
        add  ebx, edx
        add  eax, ebx
        mov  [pm_window], eax
        movzx eax, word [es:di + 2]
        add  eax, ebx
        mov  [pm_start], eax
        movzx eax, word [es:di + 4]
        add  eax, ebx
        mov  [pm_palette], eax

        mov  ax, 0xa000
        mov  es, ax
        xor  esi, esi                  ; linear offset
        xor  bp, bp                    ; x
        xor  cx, cx                    ; y
        mov  word [end_row], 160
        call draw
        mov  byte [method], 1
        mov  word [bank], 0xffff
        mov  word [end_row], 320
        call draw

        lgdt [gdt_ptr]
        mov  eax, cr0
        or   al, 1
        mov  cr0, eax
        jmp  dword 0x08:pm32

draw:   mov  eax, esi
        shr  eax, 16
        cmp  ax, [bank]
        je   .put
        mov  [bank], ax
        mov  dx, ax
        xor  bx, bx
        cmp  byte [method], 0
        jne  .far
        mov  ax, 0x4f05
        int  0x10
        jmp  .put
.far:   call far [winfunc]
.put:   imul ax, cx, 3
        xor  ax, bp
        mov  di, si
        mov  [es:di], al
        inc  esi
        inc  bp
        cmp  bp, 640
        jb   draw
        xor  bp, bp
        inc  cx
        cmp  cx, [end_row]
        jb   draw
        ret

        bits 32
pm32:   mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  esp, 0x7000
        mov  edi, 0xc0000000 + 320 * 640
        mov  ecx, 320
.row:   xor  ebx, ebx
.col:   imul eax, ecx, 3
        xor  eax, ebx
        mov  [edi], al
        inc  edi
        inc  ebx
        cmp  ebx, 640
        jb   .col
        inc  ecx
        cmp  ecx, 480
        jb   .row

        xor  ebx, ebx
        mov  edx, 4
        call [pm_window]
        mov  edi, 0xa0000
        mov  ecx, 256
        mov  al, 0xaa
        rep  stosb
        mov  eax, [entry]              ; the table above 64 KB: the whole of EDI counts
        mov  [0x20000], eax
        mov  edi, 0x20000
        mov  edx, 7
        mov  ecx, 1
        call [pm_palette]
        mov  ecx, 160
        xor  edx, edx
        call [pm_start]
done:   cli
        hlt
        jmp  done

        align 8
gdt:    dq   0
        dq   0x00cf9a000000ffff        ; 08h flat code
        dq   0x00cf92000000ffff        ; 10h flat data
gdt_end:
gdt_ptr: dw  gdt_end - gdt - 1
        dd   gdt
winfunc: dd  0
pm_window: dd 0
pm_start: dd 0
pm_palette: dd 0
bank:   dw   0xffff
end_row: dw  0
method: db   0
entry:  db   0x3f, 0x00, 0x15, 0x00    ; blue, green, red, alignment
