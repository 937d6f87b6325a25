; A .COM program for the window test: resets the mouse driver, shows its cursor, and each time
; INT 33h 03h reports another position or other buttons writes x, y and the buttons (three words)
; to MOUSE.DAT, made anew each time. A key ends it.
%include "cmdshell/dos.inc"
        org  100h
        xor  ax, ax
        int  33h
        mov  ax, 1
        int  33h
poll:   mov  ah, 1
        int  16h
        jnz  done
        mov  ax, 3
        int  33h
        cmp  cx, [last_x]
        jne  changed
        cmp  dx, [last_y]
        jne  changed
        cmp  bx, [last_buttons]
        je   poll
changed:
        mov  [last_x], cx
        mov  [last_y], dx
        mov  [last_buttons], bx
        create_file file_name, poll
        mov  bx, ax
        mov  ah, 40h
        mov  cx, 6
        mov  dx, last_x
        int  21h
        mov  ah, 3Eh
        int  21h
        jmp  poll
done:   mov  ah, 0
        int  16h
        mov  ax, 4C00h
        int  21h

last_x       dw 0FFFFh
last_y       dw 0FFFFh
last_buttons dw 0FFFFh
file_name    db "MOUSE.DAT", 0
