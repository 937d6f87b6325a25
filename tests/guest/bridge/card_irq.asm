; tests/guest/bridge/card_irq.asm: a handler on the vector of card line 5 (INT 0Dh) runs once
; when the card raises the line, although interrupts stay disabled; inside it, IN from the
; card's port reaches the card. Loaded at 1000:0100 by the test, which raises line 5 on a write
; to port E0h and lowers it on a write to port E1h.
; Result in AX: 0 pass, 1 the handler never ran, 2 it ran more than once, 3 wrong card byte.
        bits 16
        org  0x100

RAISE_PORT  equ 0xE0
LOWER_PORT  equ 0xE1
CARD_PORT   equ 0x300
CARD_BYTE   equ 0x5A
STOP_NUMBER equ 1              ; the host's "stop" callback ends the run

start:  cli
        push cs
        pop  ds
        xor  ax, ax
        mov  es, ax
        mov  word [es:0x0D*4], handler
        mov  [es:0x0D*4+2], cs
        out  RAISE_PORT, al
        xor  cx, cx
        mov  bx, 0x40          ; 64 x 65536 loop steps before giving up
.wait:  cmp  byte [hits], 0
        jne  .ran
        loop .wait
        dec  bx
        jnz  .wait
        mov  ax, 1
        jmp  done
.ran:   xor  cx, cx
        mov  bx, 4             ; many more polls go by; the line is low, nothing may run
.settle:
        loop .settle
        dec  bx
        jnz  .settle
        mov  ax, 2
        cmp  byte [hits], 1
        jne  done
        mov  ax, 3
        cmp  byte [card_byte], CARD_BYTE
        jne  done
        xor  ax, ax
done:   db   0xFE, 0x38
        dw   STOP_NUMBER

handler:
        push ax
        push dx
        inc  byte [cs:hits]
        mov  dx, CARD_PORT
        in   al, dx
        mov  [cs:card_byte], al
        out  LOWER_PORT, al    ; the card drops the line once it has been served
        pop  dx
        pop  ax
        iret

hits:      db 0
card_byte: db 0
