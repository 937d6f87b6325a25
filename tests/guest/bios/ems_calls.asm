; Asks the EMS driver what the memory-manager test checks and writes one row per answer to
; EMS.DAT (see mm.inc); the rows are listed in tests/bios/memory_managers_test.cpp. AX of a row
; is the driver's AX (AH the status) unless noted.
        org 100h
%macro ems 1
        mov ah, %1
        int 67h
%endmacro
        mov [src_seg], cs
        mov [xmv_seg], cs
        ; "EMMXXXX0" at offset 0Ah of vector 67h's segment.
        xor ax, ax
        mov es, ax
        mov es, [es:67h * 4 + 2]
        mov di, 0Ah
        mov si, emmname
        mov cx, 8
        repe cmpsb
        mov ax, cx
        call rec                        ; 0: AX 0: the name is there
        push ds
        pop es
        ; IOCTL reads 00h, 01h, 02h of the device.
        mov ax, 3D00h
        mov dx, emmname
        int 21h
        mov [dev], ax
        mov byte [buf], 0
        mov ax, 4402h
        mov bx, [dev]
        mov cx, 6
        mov dx, buf
        int 21h
        mov bx, [buf]
        mov cx, [buf + 2]
        call rec                        ; 1: AX 6, BX 0023h, CX 0
        mov byte [buf], 1
        mov ax, 4402h
        mov bx, [dev]
        mov cx, 6
        mov dx, buf
        int 21h
        mov bx, [buf + 4]
        les di, [buf]                   ; the import structure's linear address as seg:off
        mov cx, di
        mov dx, es
        push ds
        pop es
        call rec                        ; 2: AX 6, BX 1, DX:CX linear address
        mov byte [buf], 2
        mov ax, 4402h
        mov bx, [dev]
        mov cx, 2
        mov dx, buf
        int 21h
        mov bx, [buf]
        call rec                        ; 3: AX 2, BX 0004h
        mov ah, 3Eh
        mov bx, [dev]
        int 21h
        ; Allocation edge cases.
        xor bx, bx
        ems 43h
        call rec                        ; 4: 89h
        xor bx, bx
        xor al, al                      ; standard pages
        ems 5Ah
        mov [hz], dx
        call rec                        ; 5: 00h, DX an empty handle
        mov dx, [hz]
        ems 4Ch
        call rec                        ; 6: BX 0 pages
        mov bx, 4
        ems 43h
        mov [ha], dx
        mov bx, 4
        ems 43h
        mov [hb], dx
        ; Two handles in turn at page 0 keep their patterns.
        mov al, 0
        xor bx, bx
        mov dx, [ha]
        ems 44h
        mov ax, 0E000h
        mov es, ax
        mov word [es:0], 0AAAAh
        mov al, 0
        xor bx, bx
        mov dx, [hb]
        ems 44h
        mov word [es:0], 0BBBBh
        mov al, 0
        xor bx, bx
        mov dx, [ha]
        ems 44h
        mov ax, [es:0]
        push ax
        mov al, 0
        xor bx, bx
        mov dx, [hb]
        ems 44h
        mov bx, [es:0]
        pop ax
        call rec                        ; 7: AX AAAAh, BX BBBBh
        ; Page FFFFh unmaps; 4Eh 00h shows FFFFh.
        push ds
        pop es
        mov al, 0
        mov bx, 0FFFFh
        ems 44h
        call rec                        ; 8: 00h
        mov di, buf
        mov al, 0
        ems 4Eh
        mov bx, [buf]
        mov cx, [buf + 2]
        call rec                        ; 9: BX FFFFh, CX FFFFh
        ; Handle 0 stays allocated with 0 pages.
        ems 4Bh
        mov [count], bx
        xor dx, dx
        ems 45h
        call rec                        ; 10: 00h
        xor dx, dx
        ems 4Ch
        push bx
        ems 4Bh
        mov cx, bx
        pop bx
        mov dx, [count]
        call rec                        ; 11: BX 0 pages, CX = DX: still counted
        ; Saved maps.
        mov dx, [ha]
        ems 47h
        mov dx, [ha]
        ems 47h
        call rec                        ; 12: 8Dh
        mov dx, [hb]
        ems 48h
        call rec                        ; 13: 8Eh
        ; 20000 bytes to logical page 1, offset 3000h: 3 pages needed.
        mov bx, 2
        ems 43h
        mov [hc], dx
        mov word [mv + 5], dx
        mov word [mv + 12], dx
        mov si, mv
        mov al, 0
        ems 57h
        call rec                        ; 14: 8Ah with 2 pages
        mov dx, [hc]
        mov bx, 3
        ems 51h
        mov si, mv
        mov al, 0
        ems 57h
        call rec                        ; 15: 00h with 3 pages
        ; A length of FFFFC000h is refused and writes nothing.
        mov dword [mv], 0FFFFC000h
        mov word [mv + 14], 0
        mov word [mv + 16], 1
        mov si, mv
        mov al, 0
        ems 57h
        call rec                        ; 16: 96h
        ; Names.
        mov dx, [ha]
        mov si, abc
        mov al, 1
        ems 53h
        mov si, abc
        mov al, 1
        ems 54h
        mov bx, [ha]
        call rec                        ; 17: 00h, DX = BX
        mov ax, 5801h
        int 67h
        call rec                        ; 18: CX 4
        ; Segments: EFFFh is not on a 16 KB boundary, D000h is upper memory.
        mov word [list], 0
        mov word [list + 2], 0EFFFh
        mov si, list
        mov cx, 1
        mov dx, [ha]
        mov ax, 5001h
        int 67h
        call rec                        ; 19: 8Bh
        mov word [list + 2], 0D000h
        mov si, list
        mov cx, 1
        mov dx, [ha]
        mov ax, 5001h
        int 67h
        call rec                        ; 20: 8Bh with upper memory, 00h without
        mov word [list + 2], 0E400h
        mov si, list
        mov cx, 1
        mov dx, [ha]
        mov ax, 5001h
        int 67h
        call rec                        ; 21: 00h
        ; A freed handle's pages leave the frame: XMS gets them, the frame writes elsewhere.
        mov al, 0
        xor bx, bx
        mov dx, [hb]
        ems 44h
        mov dx, [hb]
        ems 45h
        call rec                        ; 22: 00h
        mov ax, 4310h
        int 2Fh
        mov [xms], bx
        mov [xms + 2], es
        mov ah, 09h
        mov dx, 16                      ; first fit: the pages the handle let go
        call far [xms]
        mov [xh], dx
        mov ax, 0E000h
        mov es, ax
        mov cx, 2000h
        xor di, di
        mov ax, 0CCCCh
        rep stosw                       ; writes through frame page 0, now unmapped
        push ds
        pop es
        mov word [xmv + 4], 0
        mov ax, [xh]
        mov [xmv + 4], ax
        mov si, xmv
        mov ah, 0Bh
        call far [xms]
        mov [xmv + 4], ax
        ; Count words of CCCCh in the first KB read back.
        mov si, back
        mov cx, 512
        xor dx, dx
.scan:  lodsw
        cmp ax, 0CCCCh
        jne .next
        inc dx
.next:  loop .scan
        mov ax, [xmv + 4]
        xor bx, bx
        xor cx, cx
        call rec                        ; 23: AX 1 (the move), DX 0 words of the frame's pattern
        mov dx, fname
        jmp finish

%include "bios/mm.inc"
fname   db 'EMS.DAT', 0
emmname db 'EMMXXXX0', 0
abc     db 'ABC', 0, 0, 0, 0, 0
dev     dw 0
hz      dw 0
ha      dw 0
hb      dw 0
hc      dw 0
xh      dw 0
count   dw 0
xms     dd 0
list    dw 0, 0
; 20000 bytes from this program's start to the handle's page 1 at 3000h.
mv      dd 20000
        db 0
        dw 0, 0
src_seg dw 0
        db 1
        dw 0, 3000h, 1
; XMS: the first KB of the block to `back`.
xmv     dd 1024
        dw 0
        dd 0
        dw 0
        dw back
xmv_seg dw 0
buf     times 16 db 0
back    times 1024 db 0
rows:
