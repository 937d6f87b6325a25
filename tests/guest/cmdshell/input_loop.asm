; Writes READY.TXT, then reads standard input for ever with the function its command tail names:
; 1, 7, 8 (01h, 07h, 08h), A (0Ah), C (0Ch with 0Ah) or F (3Fh on handle 0); an X after it closes
; handle 0 first. The guest may loop like this; the host must still answer.
        org  100h
        mov  ah, 3Ch                ; create READY.TXT and write its line
        xor  cx, cx
        mov  dx, ready_name
        int  21h
        jc   .skip
        mov  bx, ax
        mov  ah, 40h
        mov  cx, ready_len
        mov  dx, ready_text
        int  21h
        mov  ah, 3Eh
        int  21h
.skip:  mov  si, 81h
.blank: lodsb
        cmp  al, ' '
        je   .blank
        mov  [fn], al
        cmp  byte [si], 'X'
        jne  .loop
        mov  ah, 3Eh
        xor  bx, bx
        int  21h
.loop:  mov  al, [fn]
        cmp  al, '1'
        je   .f01
        cmp  al, '7'
        je   .f07
        cmp  al, '8'
        je   .f08
        cmp  al, 'A'
        je   .f0a
        cmp  al, 'C'
        je   .f0c
        mov  ah, 3Fh                ; F: a read of handle 0
        xor  bx, bx
        mov  cx, 16
        mov  dx, buffer
        int  21h
        jmp  .loop
.f01:   mov  ah, 01h
        int  21h
        jmp  .loop
.f07:   mov  ah, 07h
        int  21h
        jmp  .loop
.f08:   mov  ah, 08h
        int  21h
        jmp  .loop
.f0a:   mov  byte [line], 20
        mov  ah, 0Ah
        mov  dx, line
        int  21h
        jmp  .loop
.f0c:   mov  byte [line], 20
        mov  ax, 0C0Ah
        mov  dx, line
        int  21h
        jmp  .loop

ready_name db "READY.TXT", 0
ready_text db "ready", 13, 10
ready_len  equ $ - ready_text
fn         db 0
line       times 24 db 0
buffer     times 16 db 0
