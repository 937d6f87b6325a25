; Asks for a name with buffered input (INT 21h 0Ah), greets it and ends with code 0.
        org 100h
        mov ah, 09h
        mov dx, ask
        int 21h
        mov ah, 0Ah
        mov dx, buf
        int 21h
        xor bx, bx
        mov bl, [buf + 1]
        mov byte [buf + 2 + bx], '$'
        mov ah, 09h
        mov dx, hello
        int 21h
        mov ah, 09h
        mov dx, buf + 2
        int 21h
        mov ax, 4C00h
        int 21h
ask     db 'Name? $'
hello   db 13, 10, 'Hello, $'
buf     db 40, 0
        times 41 db 0
