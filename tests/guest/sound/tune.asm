; A .COM program for the sound window test: a note on through the MPU-401 in UART mode (3Fh at
; 331h, then the bytes at 330h), 1 kHz on the PC speaker for about 1.5 s of BIOS ticks, the note
; off, silence and a line. Waits for the card are bounded, so a machine without one still ends.
        org  100h
        mov  dx, start_msg
        mov  ah, 09h
        int  21h
        mov  dx, 331h
        mov  cx, 0FFFFh
ready:  in   al, dx             ; bit 6 clear: the card takes a command
        test al, 40h
        loopnz ready
        mov  al, 3Fh            ; UART mode
        out  dx, al
        mov  cx, 0FFFFh
ack:    in   al, dx             ; bit 7 clear: a byte to read
        test al, 80h
        loopnz ack
        dec  dx
        in   al, dx             ; the acknowledge, FEh
        mov  si, note_on
        call send3
        call speaker_beep
        mov  si, note_off
        call send3
        mov  dx, done_msg
        jmp  say_and_exit

%include "sound/sound_parts.inc"

; Three bytes at [si] to the data port.
send3:  mov  dx, 330h
        mov  cx, 3
next:   lodsb
        out  dx, al
        loop next
        ret

note_on   db 90h, 3Ch, 40h
note_off  db 80h, 3Ch, 00h
start_msg db "Playing", 13, 10, "$"
done_msg  db "Tune done", 13, 10, "$"
