; Reads standard input through one DOS function, n times, and records what each call gave in
; GOT.TXT. Command tail: " <function><n>[X]", X closing handle 0 first. Functions: 1, 7, 8 (the
; character functions), A (0Ah), C (0Ch then 0Ah), K (0Ch then 08h), F (3Fh of up to 64 bytes
; from handle 0). Records: the character functions the byte in AL; 0Ah the count byte, the
; characters and the byte after them (the CR); 3Fh the count read (FFh on an error) and the bytes.
%include "cmdshell/dos.inc"
        org 100h
        create_file fname, fail
        mov [output], ax
        cmp byte [84h], 'X'     ; closed after the create, so that GOT.TXT is not handle 0
        jne start
        mov ah, 3Eh
        xor bx, bx
        int 21h
start:
        mov al, [83h]
        sub al, '0'
        mov [left], al

next:   cmp byte [left], 0
        je done
        dec byte [left]
        mov al, [82h]
        cmp al, 'A'
        je buffered
        cmp al, 'C'
        je flushline
        cmp al, 'K'
        je flushchar
        cmp al, 'F'
        je handle
        mov ah, al              ; '1', '7' or '8'
        sub ah, '0'
        int 21h
        jmp record_al
flushchar:
        mov ax, 0C08h
        int 21h
record_al:
        mov [rec], al
        mov cx, 1
        mov dx, rec
        call put
        jmp next

buffered:
        call clear
        mov ah, 0Ah
        mov dx, line
        int 21h
        jmp record_line
flushline:
        call clear
        mov ax, 0C0Ah
        mov dx, line
        int 21h
record_line:
        xor cx, cx
        mov cl, [line + 1]
        add cx, 2               ; the count byte, the characters and the CR
        mov dx, line + 1
        call put
        jmp next

handle: mov ah, 3Fh
        xor bx, bx
        mov cx, 64
        mov dx, data
        int 21h
        jnc .read
        mov ax, 0FFh
        mov [data - 1], al
        mov cx, 1
        jmp .put
.read:  mov [data - 1], al
        mov cx, ax
        inc cx
.put:   mov dx, data - 1
        call put
        jmp next

; Marks the line's character bytes, so bytes the call did not write show in the record.
clear:  cld
        mov di, line + 2
        mov cx, 20
        mov al, '?'
        rep stosb
        ret

put:    mov bx, [output]
        mov ah, 40h
        int 21h
        ret

done:   mov bx, [output]
        mov ah, 3Eh
        int 21h
        mov ax, 4C00h
        int 21h
fail:   mov ax, 4C01h
        int 21h

fname   db 'GOT.TXT', 0
output  dw 0
left    db 0
rec     db 0
line    db 20, 0
        times 21 db 0
        db 0
data    times 64 db 0
