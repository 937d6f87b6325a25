; Asks the CD-ROM extension what the CD test checks and writes the answers to C:\CD.DAT:
; rows of AX, BX, CX and the carry flag (words), then the sectors 1508h read.
        org 100h
%macro row 0
        call rec
%endmacro
        mov ax, 1500h
        xor bx, bx
        int 2Fh
        row                             ; 0: drive count, first letter
        mov ax, 150Bh
        mov cx, 3
        int 2Fh
        row                             ; 1: D: is a CD drive
        mov ax, 150Bh
        mov cx, 2
        int 2Fh
        row                             ; 2: C: is not
        mov ax, 150Ch
        int 2Fh
        row                             ; 3: version
        mov ax, 1505h                   ; 4: the primary descriptor
        mov cx, 3
        xor dx, dx
        mov bx, buf
        int 2Fh
        row
        mov ax, 150Fh                   ; 5: directory entry without the leading backslash
        mov cx, 0003h
        mov bx, name1
        mov si, ds
        mov di, entry
        int 2Fh
        row
        mov ax, 150Fh                   ; 6: with it
        mov cx, 0003h
        mov bx, name2
        mov di, entry
        int 2Fh
        row
        mov ax, 1508h                   ; 7: two sectors from sector 16
        mov cx, 3
        xor si, si
        mov di, 16
        mov dx, 2
        mov bx, buf
        int 2Fh
        row
        mov ax, 1508h                   ; 8: a drive that is none
        mov cx, 2
        int 2Fh
        row
        mov ah, 3Ch                     ; 9: writing on D: is refused
        xor cx, cx
        mov dx, dfile
        int 21h
        row
        mov ah, 3Ch
        xor cx, cx
        mov dx, outname
        int 21h
        mov bx, ax
        mov ah, 40h
        mov cx, [count]
        mov dx, rows
        int 21h
        mov ah, 40h
        mov cx, 4096
        mov dx, buf
        int 21h
        mov ah, 40h
        mov cx, 64
        mov dx, entry
        int 21h
        mov ah, 3Eh
        int 21h
        mov ax, 4C00h
        int 21h
rec:    pushf
        push cx
        push bx
        push ax
        mov di, rows
        add di, [count]
        pop ax
        stosw
        pop ax
        stosw
        pop ax
        stosw
        pop ax
        and ax, 1
        stosw
        add word [count], 8
        ret
name1   db "SUB\A\B\DEEP.TXT", 0
name2   db "\README.TXT", 0
dfile   db "D:\NEW.TXT", 0
outname db "C:\CD.DAT", 0
count   dw 0
rows    times 80 db 0
entry   times 64 db 0
buf:
