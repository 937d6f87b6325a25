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
        jmp  end_report

%include "sound/opl.inc"
%include "sound/report.inc"

; A silent modulator and a loud sine carrier (released at once), frequency number 580 at
; block 4, keyed on.
note      dw   2001h, 403Fh, 2321h, 4300h, 63F0h, 830Fh, 0A044h, 0B032h, 0
file_name db "OPLPLAY.TXT", 0
msg_adlib db "ADLIB ", 0
msg_reads db 13, 10, "READS ", 0
status1   db 0
status2   db 0
reads     dw 0
text      times 64 db 0
