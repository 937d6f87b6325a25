; A .COM program that sets up its sound as games do: it finds the Sound Blaster at 220h (reset to
; AAh, E1h for the version) and the OPL chip at 388h (the Adlib timer test), plays 0.5 s of a
; 1 kHz tone at 22222 Hz through DMA channel 1 with its own IRQ 7 handler counting the block-end
; interrupts, then holds an A4 (440 Hz) on the OPL chip for 9 BIOS ticks, and writes what it saw to
; SBGAME.TXT: "RESET xx", "DSP m.nn", "ADLIB xx yy" (the timer test's two statuses), "READS nnnn"
; (status reads the test waited), "IRQ7 xx" (interrupts counted), "TICKS xx" (BIOS ticks to the
; first).
        org  100h
LENGTH  equ  11111              ; bytes: 0.5 s at 22222 Hz
STEP    equ  2949               ; 65536 x 1000 / 22222: a 1 kHz phase step

        call dsp_reset
        mov  [reset_byte], al
        mov  al, 0E1h
        call dsp_write
        call dsp_read
        mov  [major], al
        call dsp_read
        mov  [minor], al
        call adlib_test
        mov  [status], ax
        mov  [reads], bx

        ; the buffer: the first 64 KB boundary past the program's segment and its stack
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

        mov  ax, [buffer_seg]
        mov  cx, LENGTH
        call dma1_single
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
        mov  al, 0D3h           ; speaker off
        call dsp_write

        ; the note, held while any late interrupt would still be counted
        mov  dx, 388h
        mov  si, note
        call opl_writes
        mov  si, 9
        call wait_ticks_or_irq
        mov  dx, 388h
        mov  ax, 0B012h         ; key off
        call opl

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
        mov  si, msg_adlib
        call copy
        mov  al, [status]
        call hex
        mov  al, ' '
        stosb
        mov  al, [status + 1]
        call hex
        mov  si, msg_reads
        call copy
        mov  al, [reads + 1]
        call hex
        mov  al, [reads]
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

%include "sound/sb.inc"
%include "sound/opl.inc"
%include "sound/report.inc"

; A silent modulator and a loud sine carrier (released at once), frequency number 580 at
; block 4, keyed on.
note       dw   2001h, 403Fh, 2321h, 4300h, 63F0h, 830Fh, 0A044h, 0B032h, 0
file_name  db "SBGAME.TXT", 0
msg_reset  db "RESET ", 0
msg_dsp    db 13, 10, "DSP ", 0
msg_adlib  db 13, 10, "ADLIB ", 0
msg_reads  db 13, 10, "READS ", 0
msg_irq    db 13, 10, "IRQ7 ", 0
msg_ticks  db 13, 10, "TICKS ", 0
reset_byte db 0
major      db 0
minor      db 0
irq_count  db 0
irq_stop   db 0
old_mask   db 0
status     dw 0
reads      dw 0
irq_tick   dw 0
start_tick dw 0
buffer_seg dw 0
old_vector dd 0
text       times 96 db 0
