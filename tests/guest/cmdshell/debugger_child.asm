; Runs three children the way a debugger does: each PSP made with 26h, made current with 50h,
; its terminate address pointed back here, then entered with a far jump. The children write a
; line to the handle 1 they got from 26h and end with INT 20h, 4Ch (code 5) and 00h. In between
; this program writes to its own standard output and reads its standard input. Its output:
;   the first 5 input bytes, "C20", "P20", "C4C", "P4C5", "C00", "P00", the next 5 input bytes,
;   "END", each line ending in CR LF; "BAD" where the current PSP is not this one again.
%include "cmdshell/child_psp.inc"
        org 100h
        cld
        call copy_input
        mov si, child20
        mov cx, child20_end - child20
        call run_child
        mov dx, p20
        call say
        mov si, child4c
        mov cx, child4c_end - child4c
        call run_child
        mov ah, 4Dh
        int 21h
        add al, '0'
        mov [p4c + 3], al
        mov dx, p4c
        mov cx, 6
        call write
        mov si, child00
        mov cx, child00_end - child00
        call run_child
        mov dx, p00
        call say
        call copy_input
        mov dx, pend
        call say
        mov ax, 4C00h
        int 21h

; 5 bytes from standard input to standard output.
copy_input:
        mov ah, 3Fh
        xor bx, bx
        mov cx, 5
        mov dx, buffer
        int 21h
        mov cx, ax
        jmp write

; The 5-byte line at DX to standard output.
say:    mov cx, 5
write:  mov ah, 40h
        mov bx, 1
        int 21h
        ret

; The child code at SI (CX bytes) run in a PSP 64 KB above this one.
run_child:
        MAKE_CHILD
        mov word [es:0Ah], back
        mov [es:0Ch], cs
        push cs
        pop es
        mov ah, 50h
        mov bx, [child]
        int 21h
        ENTER_CHILD
back:   CHILD_RETURNED
        mov ah, 62h
        int 21h
        mov ax, cs
        cmp bx, ax
        je .same
        mov dx, bad
        call say
.same:  ret

; Child code, run at offset 100h of the child's PSP.
child20:
        push cs
        pop ds
        mov ah, 40h
        mov bx, 1
        mov cx, 5
        mov dx, 100h + (.text - child20)
        int 21h
        int 20h
.text   db 'C20', 13, 10
child20_end:

child4c:
        push cs
        pop ds
        mov ah, 40h
        mov bx, 1
        mov cx, 5
        mov dx, 100h + (.text - child4c)
        int 21h
        mov ax, 4C05h
        int 21h
.text   db 'C4C', 13, 10
child4c_end:

child00:
        push cs
        pop ds
        mov ah, 40h
        mov bx, 1
        mov cx, 5
        mov dx, 100h + (.text - child00)
        int 21h
        mov ah, 0
        int 21h
.text   db 'C00', 13, 10
child00_end:

p20     db 'P20', 13, 10
p4c     db 'P4C?', 13, 10
p00     db 'P00', 13, 10
pend    db 'END', 13, 10
bad     db 'BAD', 13, 10
        CHILD_DATA
buffer  times 5 db 0
