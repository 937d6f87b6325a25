; A .COM program that finds the Ultrasound as its drivers do, through the ULTRASND variable of its
; environment, checks that sample memory keeps what is written at 3X7h, uploads one 100-sample
; period of a triangle and plays it as a looping 8-bit voice of 14 for 18 ticks (441 Hz), then
; writes GUSPLAY.TXT: "ULTRASND=..." as found and "PEEK xx yy" (bytes read back).
        org  100h

        ; the variable, from the environment block named in the PSP
        mov  es, [2Ch]
        xor  di, di
.next:  mov  si, var_name
        mov  cx, 9
        push di
        repe cmpsb
        pop  bx
        je   .found
        mov  di, bx
        xor  al, al
        mov  cx, 0FFFFh
        repne scasb
        cmp  byte [es:di], 0
        jne  .next
        jmp  report              ; no card
.found: ; bx is the variable's start: keep it whole, then read the base's three digits
        mov  si, bx
        mov  di, found
.keep:  mov  al, [es:si]
        mov  [di], al
        inc  si
        inc  di
        test al, al
        jnz  .keep
        push ds
        pop  es
        mov  si, found + 9
        xor  bx, bx
        mov  cx, 3
.digit: lodsb
        sub  al, '0'
        cmp  al, 9
        jbe  .add
        sub  al, 'a' - '0' - 10
.add:   shl  bx, 4
        or   bl, al
        loop .digit
        mov  [base], bx

        mov  al, 4Ch             ; reset, then run
        xor  ah, ah
        call reg8
        mov  al, 4Ch
        mov  ah, 1
        call reg8

        ; sample memory: AAh at 0, 55h at 1, read back
        xor  ax, ax
        mov  dl, 0AAh
        call poke
        mov  ax, 1
        mov  dl, 55h
        call poke
        xor  ax, ax
        call peek
        mov  [peek0], al
        mov  ax, 1
        call peek
        mov  [peek1], al

        ; the triangle: -100..+100 and back over 100 samples
        xor  bx, bx
.up:    mov  ax, bx
        cmp  ax, 50
        jb   .rise
        mov  ax, 100
        sub  ax, bx
.rise:  shl  al, 2           ; 0..200
        sub  al, 100
        mov  dl, al
        mov  ax, bx
        call poke
        inc  bx
        cmp  bx, 100
        jb   .up

        mov  al, 0Eh             ; 14 active voices
        mov  ah, 0CDh
        call reg8
        mov  dx, [base]
        add  dx, 102h            ; voice 0
        xor  al, al
        out  dx, al
        mov  al, 0               ; stopped while set up
        mov  ah, 3
        call reg8
        mov  al, 02h             ; start at sample 0
        xor  bx, bx
        call reg16
        mov  al, 03h
        call reg16
        mov  al, 0Ah
        call reg16
        mov  al, 0Bh
        call reg16
        mov  al, 04h             ; end at sample 100: high part 100 >> 7, low (100 & 7Fh) << 9
        xor  bx, bx
        call reg16
        mov  al, 05h
        mov  bx, 100 << 9
        call reg16
        mov  al, 01h             ; 1024: one sample a frame at 44100 Hz
        mov  bx, 1024
        call reg16
        mov  al, 09h             ; full volume
        mov  bx, 0FFF0h
        call reg16
        mov  al, 0Dh             ; no ramp
        mov  ah, 3
        call reg8
        ; from a tick's start for 18 ticks
        push ds
        xor  ax, ax
        mov  ds, ax
        mov  bx, [046Ch]
.edge:  sti
        hlt
        cmp  [046Ch], bx
        je   .edge
        pop  ds
        mov  al, 0               ; 8-bit, looping, running
        mov  ah, 08h
        call reg8
        push ds
        xor  ax, ax
        mov  ds, ax
        mov  bx, [046Ch]
        add  bx, 18
.wait:  sti
        hlt
        cmp  [046Ch], bx
        jne  .wait
        pop  ds
        mov  al, 0               ; stop
        mov  ah, 3
        call reg8
        push ds
        xor  ax, ax
        mov  ds, ax
        add  bx, 5               ; the host gets the end before the program exits
.tail:  sti
        hlt
        cmp  [046Ch], bx
        jne  .tail
        pop  ds

report: mov  di, text
        mov  si, found
        call copy
        mov  si, msg_peek
        call copy
        mov  al, [peek0]
        call hex
        mov  al, ' '
        stosb
        mov  al, [peek1]
        call hex
        jmp  end_report

; Register al gets the byte ah (through 3X5h).
reg8:   mov  dx, [base]
        add  dx, 103h
        out  dx, al
        add  dx, 2
        mov  al, ah
        out  dx, al
        ret

; Register al gets the word bx (through 3X4h).
reg16:  mov  dx, [base]
        add  dx, 103h
        out  dx, al
        inc  dx
        mov  ax, bx
        out  dx, ax
        ret

; DRAM address ax (below 64 KB) for 3X7h.
dram:   push ax
        mov  bx, ax
        mov  al, 43h
        call reg16
        mov  al, 44h
        xor  ah, ah
        call reg8
        pop  ax
        ret

; Sample memory byte at ax gets dl; bx is kept.
poke:   push bx
        push dx
        call dram
        pop  ax
        mov  dx, [base]
        add  dx, 107h
        out  dx, al
        pop  bx
        ret

; al = sample memory byte at ax.
peek:   call dram
        mov  dx, [base]
        add  dx, 107h
        in   al, dx
        ret

%include "sound/report.inc"

file_name db "GUSPLAY.TXT", 0
var_name  db "ULTRASND="
msg_peek  db 13, 10, "PEEK ", 0
base      dw 0
peek0     db 0
peek1     db 0
found     times 48 db 0
text      times 96 db 0
