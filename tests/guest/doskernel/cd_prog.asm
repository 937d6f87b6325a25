; A program that lives on a CD: writes C:\FROMCD.TXT with a line and the first bytes of
; D:\README.TXT, read from the disc it was started from.
%include "doskernel/save_file.inc"
        org 100h
        mov ax, 3D00h
        mov dx, readme
        int 21h
        jc done
        mov bx, ax
        mov ah, 3Fh
        mov cx, 13
        mov dx, got
        int 21h
        mov ah, 3Eh
        int 21h
        save_file outname, line, len, done
done:   mov ax, 4C00h
        int 21h

readme  db "D:\README.TXT", 0
outname db "C:\FROMCD.TXT", 0
line    db "started from the CD: "
got     times 13 db "?"
len     equ $ - line
