; Asks the XMS driver what the memory-manager test checks and writes one row per answer to
; XMS.DAT (see mm.inc). Rows, in order, are listed in tests/bios/memory_managers_test.cpp.
        org 100h
%macro xms 1
        mov ah, %1
        call far [entry]
%endmacro
%macro move 5                   ; length, source handle, source offset, dest handle, dest offset
        mov dword [mv], %1
        mov ax, %2
        mov [mv + 4], ax
        mov ax, %4
        mov [mv + 10], ax
        mov dword [mv + 6], %3
        mov dword [mv + 12], %5
        mov si, mv
        xms 0Bh
%endmacro
%macro ptr 1                    ; EDI = this program's segment:%1
        xor edi, edi
        mov di, cs
        shl edi, 16
        mov di, %1
%endmacro
        mov ax, 4300h
        int 2Fh
        xor ah, ah
        call rec                        ; 0: installed
        mov ax, 4310h
        int 2Fh
        mov [entry], bx
        mov [entry + 2], es
        xms 00h
        call rec                        ; 1: version
        ; 1 KB takes one 4 KB page and reports 1.
        xms 08h
        mov [free0], dx
        mov dx, 1
        xms 09h
        mov [h1], dx
        xms 08h
        mov ax, [free0]
        sub ax, dx
        call rec                        ; 2: KB taken by a 1 KB block
        mov dx, [h1]
        xms 0Eh
        call rec                        ; 3: handle information
        ; 256 locks leave 255; 255 unlocks, then AAh.
        mov cx, 256
.lock:  push cx
        mov dx, [h1]
        xms 0Ch
        pop cx
        loop .lock
        mov dx, [h1]
        xms 0Eh
        call rec                        ; 4: lock count 255
        xor cx, cx
.unlk:  push cx
        mov dx, [h1]
        xms 0Dh
        pop cx
        test ax, ax
        jz .unlkd
        inc cx
        jmp .unlk
.unlkd: mov dx, cx
        call rec                        ; 5: AX 0, BL AAh, DX successful unlocks
        ; A locked block is not freed.
        mov dx, [h1]
        xms 0Ch
        mov dx, [h1]
        xms 0Ah
        call rec                        ; 6: ABh
        mov dx, [h1]
        xms 0Dh
        mov dx, [h1]
        xms 0Ah
        call rec                        ; 7: freed
        ; A zero-size block holds no pages: freeing it leaves the next block's pages alone.
        xor dx, dx
        xms 09h
        mov [h1], dx
        mov dx, [h1]
        xms 0Ch
        call rec                        ; 8: locked at address 0
        mov dx, [h1]
        xms 0Dh
        mov dx, 64
        xms 09h
        mov [h2], dx
        ptr pattern
        move 16, 0, edi, [h2], 0
        mov dx, [h1]
        xms 0Ah
        call rec                        ; 9: the empty block freed
        mov dx, 64
        xms 09h
        mov [h3], dx
        ptr zeros
        move 16, 0, edi, [h3], 0
        ptr back
        move 16, [h2], 0, 0, edi
        push ds
        pop es
        mov si, back
        mov di, pattern
        mov cx, 16
        repe cmpsb
        mov ax, cx
        xor bx, bx
        xor dx, dx
        call rec                        ; 10: 0 bytes differ
        ; Sizes above 65535 KB are refused and change nothing.
        mov ebx, 10000h
        mov dx, [h2]
        xms 8Fh
        call rec                        ; 11: A0h
        ptr back
        move 16, [h2], 0, 0, edi
        mov ax, [back]
        mov dx, [h2]
        push ax
        xms 0Eh
        pop ax
        call rec                        ; 12: AX the pattern's first word, DX still 64
        mov edx, 10000h
        xms 89h
        call rec                        ; 13: A0h
        ; Moves: zero length between conventional sides, past a block's end, past the A20 area.
        move 0, 0, 0, 0, 0
        call rec                        ; 14: done
        ptr back
        move 1024, [h2], 65024, 0, edi
        call rec                        ; 15: A7h
        move 10000h, 0, 0FFFF0010h, [h3], 0
        call rec                        ; 16: A7h: the last byte at 10FFFFh
        move 0FFF0h, 0, 0FFFF0010h, [h3], 0
        call rec                        ; 17: done: the last byte at 10FFEFh
        mov dx, [h2]
        xms 0Ah
        mov dx, [h3]
        xms 0Ah
        ; 49 handles, then A1h.
        xor bp, bp
.alloc: mov dx, 1
        xms 09h
        test ax, ax
        jz .full
        inc bp
        jmp .alloc
.full:  mov dx, bp
        call rec                        ; 18: A1h, DX = 49
.freeh: mov dx, bp
        xms 0Ah
        dec bp
        jnz .freeh
        ; A20: FFFF:0500 is 0000:04F0 only while the gate is off.
        xms 07h
        mov [a20], ax
        xms 04h
        call rec                        ; 19: done
        xms 07h
        call rec                        ; 20: off
        xor ax, ax
        mov es, ax
        mov word [es:4F0h], 1234h
        mov ax, 0FFFFh
        mov es, ax
        mov ax, [es:500h]
        xor bx, bx
        xor cx, cx
        xor dx, dx
        call rec                        ; 21: 1234h through the wrap
        xms 03h
        call rec                        ; 22: done
        xms 07h
        call rec                        ; 23: on
        mov ax, 0FFFFh
        mov es, ax
        mov word [es:500h], 0ABCDh
        xor ax, ax
        mov es, ax
        mov ax, [es:4F0h]
        xor bx, bx
        xor cx, cx
        xor dx, dx
        call rec                        ; 24: still 1234h
        cmp word [a20], 0
        jne .upper
        xms 04h
        ; Upper memory: the largest block, all of it, then nothing; release.
.upper: mov dx, 0FFFFh
        xms 10h
        call rec                        ; 25: B0h (B1h without blocks), DX largest (80h: umb off)
        cmp ax, 1
        je .done
        cmp bl, 80h
        je .done
        xms 10h
        mov [umb], bx
        call rec                        ; 26: the block
        mov dx, 1
        xms 10h
        call rec                        ; 27: B1h, DX = 0
        mov dx, [umb]
        xms 11h
        call rec                        ; 28: released
        mov dx, 1234h
        xms 11h
        call rec                        ; 29: B1h: no block there
.done:  mov dx, fname
        jmp finish

%include "bios/mm.inc"
fname   db 'XMS.DAT', 0
pattern db 'Sixteen bytes!!!'
zeros   times 16 db 0
back    times 16 db 0
entry   dd 0
free0   dw 0
h1      dw 0
h2      dw 0
h3      dw 0
a20     dw 0
umb     dw 0
mv      times 16 db 0
rows:
