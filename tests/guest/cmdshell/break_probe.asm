; Meets a Ctrl-C in one console call and logs what came of it. The command tail holds three
; letters: the call (A = 0Ah buffered input, P = 02h print "x", W = 40h write "w" to handle 1),
; BREAK (0 off, 1 on), and the INT 23h handler (I = IRET, R = RETF with carry set, C = RETF with
; carry clear, N = none of its own). Ctrl-C (and for A the keys a, b, Enter) go into the BIOS
; buffer first. LOG.TXT gets the letters and a blank, "H" for each handler call, then "+" and,
; for A, the line read, when the call came back; the program then ends with code 1. Keys it did
; not read are taken out of the buffer, before and after.
        org 100h
        call drain
        mov si, 81h
skip:   lodsb
        cmp al, ' '
        je skip
        mov [tag], al
        lodsb
        mov [tag + 1], al
        lodsb
        mov [tag + 2], al

        mov ax, 3D02h
        mov dx, logname
        int 21h
        jnc opened
        mov ah, 3Ch
        xor cx, cx
        mov dx, logname
        int 21h
        jc fail
opened: mov [log], ax
        mov bx, ax
        mov ax, 4202h
        xor cx, cx
        xor dx, dx
        int 21h
        mov dx, tag
        mov cx, 4
        call logwrite

        mov ax, 3301h
        mov dl, [tag + 1]
        sub dl, '0'
        int 21h

        mov al, [tag + 2]
        mov dx, h_iret
        cmp al, 'I'
        je sethandler
        mov dx, h_stc
        cmp al, 'R'
        je sethandler
        mov dx, h_clc
        cmp al, 'C'
        jne keys
sethandler:
        mov ax, 2523h
        int 21h

keys:   mov cx, 2E03h           ; Ctrl-C
        call pushkey
        mov al, [tag]
        cmp al, 'A'
        jne print
        mov cx, 1E61h
        call pushkey
        mov cx, 3062h
        call pushkey
        mov cx, 1C0Dh
        call pushkey
        mov byte [buf], 10
        mov ah, 0Ah
        mov dx, buf
        int 21h
        mov dx, plus
        mov cx, 1
        call logwrite
        mov dx, buf + 2
        xor cx, cx
        mov cl, [buf + 1]
        call logwrite
        jmp done
print:  cmp al, 'P'
        jne write
        mov ah, 02h
        mov dl, 'x'
        int 21h
        jmp came_back
write:  mov ah, 40h
        mov bx, 1
        mov cx, 1
        mov dx, wchar
        int 21h
came_back:
        mov dx, plus
        mov cx, 1
        call logwrite
done:   call drain
        mov ax, 4C01h
        int 21h
fail:   mov ax, 4C02h
        int 21h

logwrite:                       ; CX bytes at DS:DX to the log
        push ax
        push bx
        mov ah, 40h
        mov bx, [cs:log]
        int 21h
        pop bx
        pop ax
        ret

pushkey:
        mov ah, 05h
        int 16h
        ret

drain:  mov ah, 01h
        int 16h
        jz .empty
        mov ah, 00h
        int 16h
        jmp drain
.empty: ret

handled:                        ; logs "H", keeping every register
        push ax
        push cx
        push dx
        push ds
        push cs
        pop ds
        mov dx, hchar
        mov cx, 1
        call logwrite
        pop ds
        pop dx
        pop cx
        pop ax
        ret

h_iret: call handled
        iret
h_stc:  call handled
        stc
        retf
h_clc:  call handled
        clc
        retf

logname db 'LOG.TXT', 0
tag     db '??? '
hchar   db 'H'
plus    db '+'
wchar   db 'w'
log     dw 0
buf     times 16 db 0
