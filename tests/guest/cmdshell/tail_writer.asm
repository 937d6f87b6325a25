; Writes its command tail, then the names of its two PSP FCBs (11 bytes each), into RESULT.TXT
; in the current directory and ends with code 7.
%include "cmdshell/dos.inc"
        org 100h
        create_file fname, fail
        mov bx, ax
        xor cx, cx
        mov cl, [80h]
        mov dx, 81h
        mov ah, 40h
        int 21h
        mov cx, 11
        mov dx, 5Dh
        mov ah, 40h
        int 21h
        mov cx, 11
        mov dx, 6Dh
        mov ah, 40h
        int 21h
        mov ah, 3Eh
        int 21h
        mov ax, 4C07h
        int 21h
fail:   mov ax, 4C01h
        int 21h
fname   db 'RESULT.TXT', 0
