; The steps of a shell that runs one command with its output sent to a file: 3Ch creates
; REDIR.TXT, 45h keeps a copy of handle 1, 46h puts the file on handle 1, 24 lines of 40 bytes
; (960 bytes) go to handle 1, 46h puts the copy back, and both spare handles are closed. Then one
; more line goes to handle 1, which is the standard output again: "BACK" with CR LF.
; Ends with code 0, or 1 when a call failed.
        org 100h
        mov ah, 3Ch
        xor cx, cx
        mov dx, fname
        int 21h
        jc fail
        mov [file], ax
        mov ah, 45h
        mov bx, 1
        int 21h
        jc fail
        mov [saved], ax
        mov ah, 46h
        mov bx, [file]
        mov cx, 1
        int 21h
        jc fail
        mov byte [count], 0
.line:  mov al, [count]
        add al, 'A'
        mov [line], al
        mov ah, 40h
        mov bx, 1
        mov cx, 40
        mov dx, line
        int 21h
        jc fail
        cmp ax, 40
        jne fail
        inc byte [count]
        cmp byte [count], 24
        jb .line
        mov ah, 46h
        mov bx, [saved]
        mov cx, 1
        int 21h
        jc fail
        mov ah, 3Eh
        mov bx, [saved]
        int 21h
        jc fail
        mov ah, 3Eh
        mov bx, [file]
        int 21h
        jc fail
        mov ah, 40h
        mov bx, 1
        mov cx, 6
        mov dx, back
        int 21h
        jc fail
        mov ax, 4C00h
        int 21h
fail:   mov ax, 4C01h
        int 21h

fname   db 'REDIR.TXT', 0
back    db 'BACK', 13, 10
line    db '? one line of the listing: forty bytes', 13, 10
file    dw 0
saved   dw 0
count   db 0
