; The SVGA fills of the video-memory benchmark, from the parameters at 0000:0600:
;   +0 word: 0 flat protected mode, 1 real mode through A000h with the VESA window function
;   +2 word: passes     +4 dword: flat target address     +8 word: 64 KB banks per pass
;   +10 dword: the window function (real mode, from the mode information)
; Each pass stores banks x 64 KB with REP STOSD; then halts with interrupts off.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        cmp  word [0x600], 0
        jne  banked
        lgdt [gdt_ptr]
        mov  eax, cr0
        or   al, 1
        mov  cr0, eax
        jmp  dword 0x08:flat

banked: mov  ax, 0xa000
        mov  es, ax
        mov  si, [0x602]
.pass:  xor  dx, dx
.bank:  xor  bx, bx
        push dx
        call far [0x60a]
        pop  dx
        xor  di, di
        mov  cx, 0x4000
        mov  eax, 0x12345678
        rep  stosd
        inc  dx
        cmp  dx, [0x608]
        jb   .bank
        dec  si
        jnz  .pass
        jmp  done

        bits 32
flat:   mov  ax, 0x10
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  esp, 0x7000
        movzx esi, word [0x602]
.pass:  mov  edi, [0x604]
        movzx ecx, word [0x608]
        shl  ecx, 14
        mov  eax, 0x12345678
        rep  stosd
        dec  esi
        jnz  .pass
done:   cli
        hlt
        jmp  done

        align 8
gdt:    dq   0
        dq   0x00cf9a000000ffff
        dq   0x00cf92000000ffff
gdt_end:
gdt_ptr: dw  gdt_end - gdt - 1
        dd   gdt
