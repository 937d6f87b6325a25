; A .COM program for the speaker window test: 1 kHz on the PC speaker for about 1.5 s, then
; silence and a line.
        org  100h
        mov  dx, start_msg
        mov  ah, 09h
        int  21h
        call speaker_beep
        mov  dx, done_msg
        jmp  say_and_exit

%include "sound/sound_parts.inc"

start_msg db "Beeping", 13, 10, "$"
done_msg  db "Beep done", 13, 10, "$"
