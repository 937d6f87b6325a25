; Leaves keys in the keyboard buffer (a line for the shell), makes a PSP of FFFFh current with
; 50h and ends: the shell's prompt loop then runs on a PSP that is no PSP.
        org  100h
        mov  si, keys
.next:  mov  cl, [si]
        test cl, cl
        jz   .done
        mov  ch, 0
        mov  ah, 05h
        int  16h
        inc  si
        jmp  .next
.done:  mov  ah, 50h
        mov  bx, 0FFFFh
        int  21h
        mov  ax, 4C00h
        int  21h
keys    db "dir", 13, "ver", 13, 0
