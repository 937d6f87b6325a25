; Reports DOS memory as a program sees it: keeps 40h paragraphs of its block (as the built-in
; programs do, so the largest free block matches theirs), then prints through DOS
;   "free XXXX"   the largest free block in paragraphs (INT 21h 48h with BX = FFFFh)
;   "XXXX XXXX"   owner and size of every block of the MCB chain owned by 0040h
; in hexadecimal, one line each, and ends with code 0 (1 when the chain is broken).
        org 100h
        mov sp, 0400h
        mov bx, 40h
        mov ah, 4Ah
        int 21h

        mov bx, 0FFFFh
        mov ah, 48h
        int 21h
        push bx
        mov dx, free_text
        mov ah, 09h
        int 21h
        pop ax
        call hex_word
        call new_line

        mov ah, 52h
        int 21h
        mov ax, [es:bx-2]       ; the first MCB
walk:   mov es, ax
        mov al, [es:0]
        cmp al, 'M'
        je check
        cmp al, 'Z'
        jne broken
check:  cmp word [es:1], 0040h
        jne next
        mov ax, [es:1]
        call hex_word
        mov dl, ' '
        mov ah, 02h
        int 21h
        mov ax, [es:3]
        call hex_word
        call new_line
next:   cmp byte [es:0], 'Z'
        je done
        mov ax, es
        add ax, [es:3]
        inc ax
        jmp walk
done:   mov ax, 4C00h
        int 21h
broken: mov ax, 4C01h
        int 21h

; AX as four hexadecimal digits.
hex_word:
        mov cx, 4
.digit: rol ax, 4
        push ax
        and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '0' - 10
.out:   mov dl, al
        mov ah, 02h
        int 21h
        pop ax
        loop .digit
        ret

new_line:
        mov dx, crlf
        mov ah, 09h
        int 21h
        ret

free_text db 'free $'
crlf      db 13, 10, '$'
