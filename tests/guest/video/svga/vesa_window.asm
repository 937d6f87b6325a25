; A DOS program (.COM) as a VESA application: mode 4101h (640x480, 256 colours, linear frame
; buffer) with its own palette (entry i: red i/4, green (i AND 3) x 21, blue 63 - i/4), drawn in
; flat protected mode through C0000000h with colour (x XOR 3y) AND FFh; a key; then mode 114h
; (800x600, 65536 colours) drawn by the S3 engine: the screen filled with 001Fh, 200x100 at
; (100,100) with F800h, 200x100 at (150,150) XORed with 07E0h, and the 300x150 from (100,100)
; copied to (450,400); a key; mode 3 and back to DOS.
        bits 16
        org  0x100
%macro OUTW 2
        mov  dx, %1
        mov  ax, %2
        out  dx, ax
%endmacro
start:  mov  ax, 0x4f02
        mov  bx, 0x4101
        int  0x10
        mov  di, palette
        xor  cx, cx
.entry: mov  ax, cx
        shr  al, 2
        mov  [di + 2], al              ; red
        mov  byte [di + 3], 0
        neg  al
        add  al, 63
        mov  [di], al                  ; blue
        mov  al, cl
        and  al, 3
        mov  ah, 21
        mul  ah
        mov  [di + 1], al              ; green
        add  di, 4
        inc  cx
        cmp  cx, 256
        jb   .entry
        push ds
        pop  es
        mov  ax, 0x4f09
        xor  bx, bx
        mov  cx, 256
        xor  dx, dx
        mov  di, palette
        int  0x10

        xor  eax, eax                  ; the descriptors and jumps that need this segment's base
        mov  ax, cs
        mov  [rm_seg], ax
        shl  eax, 4
        mov  [gdt + 0x18 + 2], ax
        mov  ebx, eax
        shr  ebx, 16
        mov  [gdt + 0x18 + 4], bl
        mov  [gdt + 0x18 + 7], bh
        lea  ebx, [eax + gdt]
        mov  [gdt_ptr + 2], ebx
        lea  ebx, [eax + pm32]
        mov  [pm_entry], ebx
        cli
        lgdt [gdt_ptr]
        mov  eax, cr0
        or   al, 1
        mov  cr0, eax
        jmp  dword far [pm_entry]

        bits 32
pm32:   mov  ax, 0x10
        mov  es, ax
        mov  edi, 0xc0000000
        xor  edx, edx                  ; y
.row:   xor  ebx, ebx                  ; x
        imul ecx, edx, 3
.col:   mov  eax, ecx
        xor  eax, ebx
        stosb
        inc  ebx
        cmp  ebx, 640
        jb   .col
        inc  edx
        cmp  edx, 480
        jb   .row
        jmp  0x18:back16

        bits 16
back16: mov  eax, cr0
        and  al, 0xfe
        mov  cr0, eax
        db   0xea                      ; jmp far rm_seg:real
        dw   real
rm_seg: dw   0
real:   mov  ax, cs
        mov  ds, ax
        mov  es, ax
        sti
        xor  ah, ah
        int  0x16

        mov  ax, 0x4f02
        mov  bx, 0x0114
        int  0x10
        OUTW 0xbee8, 0xa000            ; every pixel takes the foreground mix
        OUTW 0xbae8, 0x0027            ; foreground colour, copy
        OUTW 0xa6e8, 0x001f
        mov  si, fills
.fill:  lodsw
        cmp  ax, 0xffff
        je   .copy
        mov  dx, 0xbae8
        out  dx, ax
        lodsw
        mov  dx, 0xa6e8
        out  dx, ax
        lodsw
        mov  dx, 0x86e8
        out  dx, ax
        lodsw
        mov  dx, 0x82e8
        out  dx, ax
        lodsw
        mov  dx, 0x96e8
        out  dx, ax
        lodsw
        mov  dx, 0xbee8
        out  dx, ax
        OUTW 0x9ae8, 0x40b1
        jmp  .fill
.copy:  OUTW 0xbae8, 0x0067
        OUTW 0x86e8, 100
        OUTW 0x82e8, 100
        OUTW 0x8ee8, 450
        OUTW 0x8ae8, 400
        OUTW 0x96e8, 299
        OUTW 0xbee8, 149
        OUTW 0x9ae8, 0xc0b1
        xor  ah, ah
        int  0x16
        mov  ax, 0x0003
        int  0x10
        mov  ax, 0x4c00
        int  0x21

; mix, colour, x, y, width - 1, height - 1 (as multifunction index 0)
fills:  dw   0x27, 0x001f, 0, 0, 799, 599
        dw   0x27, 0xf800, 100, 100, 199, 99
        dw   0x25, 0x07e0, 150, 150, 199, 99
        dw   0xffff

        align 8
gdt:    dq   0
        dq   0x00cf9a000000ffff        ; 08h flat code
        dq   0x00cf92000000ffff        ; 10h flat data
        dq   0x00009a000000ffff        ; 18h this segment, 16-bit code
gdt_end:
gdt_ptr: dw  gdt_end - gdt - 1
        dd   0
pm_entry: dd 0
        dw   0x08
palette:
