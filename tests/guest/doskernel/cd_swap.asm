; Holds D:\SUB\F.TXT of the first disc open across a disc swap: prints "waiting", waits for a
; key (the swap comes before it), then reads the file and asks IOCTL input 9 (media changed)
; twice through 1510h. C:\SWAP.DAT gets: the read's carry and AX (words), then the two answers.
%include "doskernel/save_file.inc"
        org 100h
        mov ax, 3D00h
        mov dx, fname
        int 21h
        jc done
        mov [handle], ax
        mov ah, 9
        mov dx, waiting
        int 21h
        mov ah, 8
        int 21h
        mov ah, 3Fh
        mov bx, [handle]
        mov cx, 4
        mov dx, buf
        int 21h
        sbb cx, cx
        mov [read_cf], cx
        mov [read_ax], ax
        call media
        mov [changed1], al
        call media
        mov [changed2], al
        mov ah, 3Eh
        mov bx, [handle]
        int 21h
        save_file outname, read_cf, 6, done
done:   mov ax, 4C00h
        int 21h

; AL = the media-changed byte of D: (IOCTL input 9).
media:  mov byte [block], 9
        mov byte [block + 1], 0
        mov word [request + 3], 0
        mov word [request + 14], block
        mov [request + 16], cs
        mov ax, 1510h
        mov cx, 3
        mov bx, request
        push cs
        pop es
        int 2Fh
        mov al, [block + 1]
        ret

fname   db "D:\SUB\F.TXT", 0
outname db "C:\SWAP.DAT", 0
waiting db "waiting", 13, 10, "$"
handle  dw 0
read_cf dw 0
read_ax dw 0
changed1 db 0
changed2 db 0
block   times 8 db 0
request db 26, 0, 3
        times 23 db 0
buf     times 8 db 0
