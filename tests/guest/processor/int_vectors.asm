; Software interrupts through the real-mode vector table: INT 60h reaches the program's own
; handler, INT 61h a host callback that the test hooked into the table (it adds BX to AX and
; returns with CF set), and INTO with OF clear does nothing. The program ends by jumping to the
; far pointer the test left at 0:0504 (the stop callback's stub).
; Results: 0:0500 = 1 when every check passed, else the number of the failed check + 100h.
        bits 16
        org  0x7c00
result  equ  0x500
stop    equ  0x504
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        mov  word [0x60*4], own
        mov  word [0x60*4+2], 0
        mov  ax, 0x1000
        int  0x60                ; own handler: AX * 2, returns with CF clear
        cmp  ax, 0x2000
        mov  word [result], 0x101
        jne  done
        mov  bx, 0x0234
        clc
        int  0x61                ; host callback: AX += BX, CF set in the stacked flags
        mov  word [result], 0x102
        jnc  done
        cmp  ax, 0x2234
        mov  word [result], 0x103
        jne  done
        mov  cx, sp
        mov  al, 0x7f
        add  al, 0               ; OF clear
        into                     ; no interrupt
        mov  word [result], 0x104
        cmp  cx, sp
        jne  done
        pushf
        pop  dx
        mov  word [result], 0x105
        test dx, 0x0200          ; the handlers' IRET restored IF clear
        jnz  done
        mov  word [result], 1
done:   jmp  far [stop]

own:    shl  ax, 1
        clc
        iret
