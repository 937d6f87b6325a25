; A DOS 1.x style parent: it points INT 22h at itself, makes a PSP with 26h and, without making
; it current, jumps into it; the child prints with 09h and ends with INT 20h, a second one with
; INT 21h 00h. The parent prints after each return and ends with INT 20h. Its output:
;   "C1", "P1", "C2", "P2", each line ending in CR LF.
%include "cmdshell/child_psp.inc"
        org 100h
        cld
        mov ax, 2522h
        mov dx, back
        int 21h
        mov si, child1
        mov cx, child1_end - child1
        call run_child
        mov dx, p1
        call say
        mov si, child2
        mov cx, child2_end - child2
        call run_child
        mov dx, p2
        call say
        int 20h

say:    mov ah, 40h
        mov bx, 1
        mov cx, 4
        int 21h
        ret

run_child:
        MAKE_CHILD
        push cs
        pop es
        ENTER_CHILD
back:   CHILD_RETURNED
        ret

child1:
        push cs
        pop ds
        mov ah, 09h
        mov dx, 100h + (.text - child1)
        int 21h
        int 20h
.text   db 'C1', 13, 10, '$'
child1_end:

child2:
        push cs
        pop ds
        mov ah, 09h
        mov dx, 100h + (.text - child2)
        int 21h
        mov ah, 0
        int 21h
.text   db 'C2', 13, 10, '$'
child2_end:

p1      db 'P1', 13, 10
p2      db 'P2', 13, 10
        CHILD_DATA
