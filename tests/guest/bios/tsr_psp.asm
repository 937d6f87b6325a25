; Stays resident and appends one row to TSR.DAT: its PSP segment, its environment segment, the
; paragraphs of both memory blocks, then the allocation strategy (5800h) and the upper-memory
; link state (5802h) it was started with; keeps 20h paragraphs from its PSP. A .COM, so EXEC
; gives it the largest block: under LH that is the largest block of upper memory.
        org 100h
start:  push cs
        pop ds
        mov ah, 62h
        int 21h
        mov [row], bx
        mov es, bx
        mov ax, [es:2Ch]
        mov [row + 2], ax
        dec bx
        mov es, bx
        mov ax, [es:3]
        mov [row + 4], ax
        mov ax, [row + 2]
        dec ax
        mov es, ax
        mov ax, [es:3]
        mov [row + 6], ax
        mov ax, 5800h
        int 21h
        mov [row + 8], ax
        mov ax, 5802h
        int 21h
        xor ah, ah
        mov [row + 10], ax
        mov ax, 3D01h
        mov dx, fname
        int 21h
        jnc .open
        mov ah, 3Ch
        xor cx, cx
        int 21h
        jc .fail
.open:  mov bx, ax
        mov ax, 4202h
        xor cx, cx
        xor dx, dx
        int 21h
        mov ah, 40h
        mov cx, 12
        mov dx, row
        int 21h
        mov ah, 3Eh
        int 21h
        mov ax, 3100h
        mov dx, 20h
        int 21h
.fail:  mov ax, 4C01h
        int 21h
fname   db 'TSR.DAT', 0
row     times 6 dw 0
file_end:
