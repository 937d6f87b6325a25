; A .COM program for the speaker window test: 1 kHz on the PC speaker (timer counter 2 in
; mode 3, count 1193, through port 61h) for about 1.5 s of BIOS ticks, then silence and a line.
        org  100h
        mov  dx, start_msg
        mov  ah, 09h
        int  21h
        mov  al, 0B6h           ; counter 2, low then high byte, mode 3
        out  43h, al
        mov  ax, 1193
        out  42h, al
        mov  al, ah
        out  42h, al
        in   al, 61h
        or   al, 3              ; gate and speaker data on
        out  61h, al
        push ds
        xor  ax, ax
        mov  ds, ax
        mov  bx, [046Ch]
        add  bx, 27             ; 27 ticks of 54.9 ms
wait_ticks:
        sti
        hlt
        mov  ax, [046Ch]
        cmp  ax, bx
        jne  wait_ticks
        pop  ds
        in   al, 61h
        and  al, 0FCh
        out  61h, al
        mov  dx, done_msg
        mov  ah, 09h
        int  21h
        mov  ax, 4C00h
        int  21h
start_msg db "Beeping", 13, 10, "$"
done_msg  db "Beep done", 13, 10, "$"
