; A .COM program that finds the OPL chip at 388h as games do (timers reset, timer 1 started at
; FFh, the status read until its flags show), holds an A4 (440 Hz) for 9 BIOS ticks, lets it go,
; and writes what it saw to OPLPLAY.TXT: "ADLIB xx yy" (the status after the reset and after
; the timer, each masked with E0h as the test does) and "READS nnnn" (status reads it waited).
        org  100h
        mov  dx, 388h
        mov  ax, 0460h          ; timers masked and stopped
        call opl
        mov  ax, 0480h          ; flags reset
        call opl
        in   al, dx
        and  al, 0E0h
        mov  [status1], al
        mov  ax, 02FFh          ; timer 1 counter FFh: 80 us
        call opl
        mov  ax, 0421h          ; start timer 1
        call opl
        xor  bx, bx
.poll:  inc  bx
        in   al, dx
        test al, 80h
        jnz  .seen
        cmp  bx, 0FFFFh
        jne  .poll
.seen:  and  al, 0E0h
        mov  [status2], al
        mov  [reads], bx
        mov  ax, 0460h
        call opl
        mov  ax, 0480h
        call opl

        mov  si, note
.next:  lodsw
        test ax, ax
        jz   .held
        call opl
        jmp  .next
.held:  push ds
        xor  ax, ax
        mov  ds, ax
        mov  bx, [046Ch]
        add  bx, 9
.wait:  sti
        hlt
        mov  ax, [046Ch]
        cmp  ax, bx
        jne  .wait
        pop  ds
        mov  ax, 0B012h         ; key off
        call opl

        mov  di, text
        mov  si, msg_adlib
        call copy
        mov  al, [status1]
        call hex
        mov  al, ' '
        stosb
        mov  al, [status2]
        call hex
        mov  si, msg_reads
        call copy
        mov  al, [reads + 1]
        call hex
        mov  al, [reads]
        call hex
        mov  si, msg_end
        call copy
        mov  ah, 3Ch
        xor  cx, cx
        mov  dx, file_name
        int  21h
        jc   .done
        mov  bx, ax
        mov  ah, 40h
        mov  cx, di
        sub  cx, text
        mov  dx, text
        int  21h
        mov  ah, 3Eh
        int  21h
.done:  mov  ax, 4C00h
        int  21h

; Register AH = AL at 388h, with status reads as the chip's settling delays.
opl:    push ax
        mov  al, ah
        out  dx, al
        mov  cx, 6
.a:     in   al, dx
        loop .a
        inc  dx
        pop  ax
        out  dx, al
        mov  cx, 35
.d:     in   al, dx
        loop .d
        dec  dx
        ret

; Copies the zero-ended string at si to di.
copy:   lodsb
        test al, al
        jz   .end
        stosb
        jmp  copy
.end:   ret

; Writes al as two hexadecimal digits at di.
hex:    push ax
        shr  al, 4
        call .digit
        pop  ax
.digit: and  al, 0Fh
        add  al, '0'
        cmp  al, '9'
        jbe  .put
        add  al, 7
.put:   stosb
        ret

; A silent modulator and a loud sine carrier (released at once), frequency number 580 at
; block 4, keyed on.
note      dw   2001h, 403Fh, 2321h, 4300h, 63F0h, 830Fh, 0A044h, 0B032h, 0
file_name db "OPLPLAY.TXT", 0
msg_adlib db "ADLIB ", 0
msg_reads db 13, 10, "READS ", 0
msg_end   db 13, 10, 0
status1   db 0
status2   db 0
reads     dw 0
text      times 64 db 0
