; A .COM program for the Tandy 1000: a C major chord on the sound chip at C0h (tones 0-2 with
; periods 427, 339 and 285: 262, 330 and 392 Hz), all at full volume for 18 BIOS ticks (about
; 1 s), then all three silenced.
        org  100h
        mov  si, voices
.tone:  lodsb                   ; latch byte: voice, register and the low four bits
        cmp  al, 0FFh
        je   .play
        out  0C0h, al
        lodsb                   ; the high six bits
        out  0C0h, al
        lodsb                   ; attenuation 0
        out  0C0h, al
        jmp  .tone
.play:  xor  ax, ax
        mov  es, ax
        mov  bx, [es:046Ch]
        add  bx, 18
.wait:  sti
        hlt
        cmp  bx, [es:046Ch]
        jne  .wait
        mov  al, 9Fh
        out  0C0h, al
        mov  al, 0BFh
        out  0C0h, al
        mov  al, 0DFh
        out  0C0h, al
        mov  ax, 4C00h
        int  21h

%macro voice 2                  ; number, period
        db   80h | (%1 << 5) | (%2 & 0Fh), (%2 >> 4) & 3Fh, 90h | (%1 << 5)
%endmacro
voices: voice 0, 427
        voice 1, 339
        voice 2, 285
        db   0FFh
