; A .COM program that finds the Sound Blaster at 220h as games do (reset to AAh, E1h for the
; version), then plays 0.5 s of a 1 kHz tone at 22222 Hz through DMA channel 1 with its own IRQ 7
; handler counting the block-end interrupts, and writes what it saw to SBPLAY.TXT:
; "RESET xx", "DSP m.nn", "IRQ7 xx" (interrupts counted), "TICKS xx" (BIOS ticks to the first).
        org  100h
LENGTH  equ  11111              ; bytes: 0.5 s at 22222 Hz
STEP    equ  2949               ; 65536 x 1000 / 22222: a 1 kHz phase step

        ; reset: 1, a short wait, 0, then the ready bit and AAh
        mov  dx, 226h
        mov  al, 1
        out  dx, al
        mov  cx, 20
.hold:  in   al, dx
        loop .hold
        xor  al, al
        out  dx, al
        mov  cx, 0FFFFh
.poll:  mov  dx, 22Eh
        in   al, dx
        test al, 80h
        jnz  .ready
        loop .poll
        jmp  .version
.ready: mov  dx, 22Ah
        in   al, dx
        mov  [reset_byte], al
.version:
        mov  al, 0E1h
        call dsp_write
        call dsp_read
        mov  [major], al
        call dsp_read
        mov  [minor], al

        ; the buffer: the first 64 KB boundary past the program's segment and its stack (a DMA
        ; block may not cross one)
        mov  ax, cs
        add  ax, 1000h + 0FFFh
        and  ax, 0F000h
        mov  [buffer_seg], ax
        push es
        mov  es, ax
        xor  di, di
        xor  bx, bx             ; phase
        mov  cx, LENGTH
.tone:  mov  ax, bx
        test ax, 8000h
        jz   .rising
        not  ax
.rising:
        shr  ax, 8              ; 0..127 up and down: a triangle
        add  al, 64
        stosb
        add  bx, STEP
        loop .tone
        pop  es

        ; IRQ 7 is INT 0Fh
        push es
        mov  ax, 350Fh
        int  21h
        mov  [old_vector], bx
        mov  [old_vector + 2], es
        pop  es
        mov  ax, 250Fh
        mov  dx, irq7_handler
        int  21h
        in   al, 21h
        mov  [old_mask], al
        and  al, 7Fh
        out  21h, al

        ; DMA channel 1: single transfer, memory to device
        mov  al, 05h
        out  0Ah, al
        xor  al, al
        out  0Ch, al
        mov  al, 49h
        out  0Bh, al
        xor  al, al
        out  02h, al
        out  02h, al
        mov  ax, [buffer_seg]
        mov  al, ah
        shr  al, 4
        out  83h, al
        mov  ax, LENGTH - 1
        out  03h, al
        mov  al, ah
        out  03h, al
        mov  al, 01h
        out  0Ah, al

        push ds
        xor  ax, ax
        mov  ds, ax
        mov  ax, [046Ch]
        pop  ds
        mov  [start_tick], ax

        mov  al, 0D1h           ; speaker on
        call dsp_write
        mov  al, 40h            ; time constant 211: 22222 Hz
        call dsp_write
        mov  al, 211
        call dsp_write
        mov  al, 14h            ; 8-bit single-cycle output
        call dsp_write
        mov  al, (LENGTH - 1) & 0FFh
        call dsp_write
        mov  al, (LENGTH - 1) >> 8
        call dsp_write

        ; wait for the block's end, then half a second more for any second interrupt
        mov  si, 20
        call wait_ticks_or_irq
        mov  si, 10
        mov  byte [irq_stop], 0FFh
        call wait_ticks_or_irq

        mov  al, 0D3h
        call dsp_write
        mov  al, [old_mask]
        out  21h, al
        push ds
        lds  dx, [old_vector]
        mov  ax, 250Fh
        int  21h
        pop  ds

        ; the report
        mov  di, text
        mov  si, msg_reset
        call copy
        mov  al, [reset_byte]
        call hex
        mov  si, msg_dsp
        call copy
        mov  al, [major]
        add  al, '0'
        stosb
        mov  al, '.'
        stosb
        mov  al, [minor]
        call hex
        mov  si, msg_irq
        call copy
        mov  al, [irq_count]
        call hex
        mov  si, msg_ticks
        call copy
        mov  al, [irq_tick]
        sub  al, [start_tick]
        call hex
        jmp  end_report

; Waits si BIOS ticks, or until an interrupt has been counted when irq_stop is 0.
wait_ticks_or_irq:
        push ds
        xor  ax, ax
        mov  ds, ax
        mov  bx, [046Ch]
        add  bx, si
        pop  ds
.wait:  sti
        hlt
        cmp  byte [irq_stop], 0
        jne  .time
        cmp  byte [irq_count], 0
        jne  .out
.time:  push ds
        xor  ax, ax
        mov  ds, ax
        mov  ax, [046Ch]
        pop  ds
        cmp  ax, bx
        jne  .wait
.out:   ret

dsp_write:
        mov  ah, al
        mov  dx, 22Ch
        mov  cx, 0FFFFh
.busy:  in   al, dx
        test al, 80h
        jz   .put
        loop .busy
.put:   mov  al, ah
        out  dx, al
        ret

dsp_read:
        mov  dx, 22Eh
        mov  cx, 0FFFFh
.wait:  in   al, dx
        test al, 80h
        jnz  .get
        loop .wait
.get:   mov  dx, 22Ah
        in   al, dx
        ret

irq7_handler:
        push ax
        push dx
        push ds
        mov  dx, 22Eh           ; acknowledge the card
        in   al, dx
        inc  byte [cs:irq_count]
        cmp  byte [cs:irq_count], 1
        jne  .eoi
        xor  ax, ax
        mov  ds, ax
        mov  ax, [046Ch]
        mov  [cs:irq_tick], ax
.eoi:   mov  al, 20h
        out  20h, al
        pop  ds
        pop  dx
        pop  ax
        iret

%include "sound/report.inc"

file_name  db "SBPLAY.TXT", 0
msg_reset  db "RESET ", 0
msg_dsp    db 13, 10, "DSP ", 0
msg_irq    db 13, 10, "IRQ7 ", 0
msg_ticks  db 13, 10, "TICKS ", 0
reset_byte db 0
major      db 0
minor      db 0
irq_count  db 0
irq_stop   db 0
old_mask   db 0
irq_tick   dw 0
start_tick dw 0
buffer_seg dw 0
old_vector dd 0
text       times 64 db 0
