; For the benchmark program's count: reloads timer counter 0 with interrupts off, so the timer
; queues its next event sooner than the end of the running slice and the slice is cut in the
; middle of the core's run. The instruction count is stored at offset 506, like the workload's.
        bits 16
        org 0x7c00

RELOADS equ 20
SPIN    equ 30

        cli
        mov cx, RELOADS
reload:
        mov al, 0x34                ; counter 0, low byte then high byte, mode 2
        out 0x43, al
        mov al, 100                 ; about 84 microseconds
        out 0x40, al
        xor al, al
        out 0x40, al                ; the count is complete: the next event is queued
        mov bx, SPIN
spin:
        dec bx
        jnz spin
        dec cx
        jnz reload
        hlt

%assign TOTAL 2 + RELOADS * (7 + 2 * SPIN + 2) + 1
        times 506 - ($ - $$) db 0
        dd TOTAL
        dw 0xaa55
