; CPU benchmark workload: a valid boot sector (at most 510 bytes of code, then 55AAh), so the
; same file boots on other PC emulators. Loaded at 0000:7C00.
;
; Inner iteration: 31 instructions always (register ALU, loads and stores with disp16,
; base+disp8, base+index and base+index+disp8 forms, a read-modify-write, CALL/RET, MUL, DIV and
; two conditional branches that go both ways), plus the INC on the first half of the count and
; the NOP on even counts: INNER * 31 + INNER / 2 + INNER / 2 = 32,000 per inner loop.
; Outer iteration: MOV CX, the inner loop, 3 set-up moves, REP MOVSW of 256 words (256 budget
; units, one per element), DEC, JNZ: 32,262.
; Total budget: 7 (start; MOV SS costs nothing, it keeps the next instruction in its slice)
;             + OUTER * 32,262 + 12 (3 moves, REP OUTSB of 8 bytes, HLT)
;             = 7 + 2000 * 32,262 + 12 = 64,524,019 instructions.
; It ends by writing "Shutdown" to port 8900h (an exit port some emulators offer; unclaimed
; ports are ignored here) and halting with interrupts off.
        bits 16
        org  0x7c00

%ifndef OUTER
OUTER   equ  2000                   ; nasm -DOUTER=1 gives a short run (start-up cost of other emulators)
%endif
INNER   equ  1000
buf     equ  0x9000
buf2    equ  0x9100
copy    equ  0xa000

start:  cli
        xor  ax, ax
        mov  ds, ax
        mov  es, ax
        mov  ss, ax
        mov  sp, 0x7c00
        cld
        mov  bp, OUTER
outer:  mov  cx, INNER
inner:  mov  ax, cx                 ; 1
        add  ax, 0x1234             ; 2
        xor  bx, ax                 ; 3
        sub  dx, bx                 ; 4
        and  ax, 0x0ff0             ; 5
        or   dx, ax                 ; 6
        shl  ax, 1                  ; 7
        mov  [buf], ax              ; 8  disp16
        mov  si, buf                ; 9
        mov  di, buf2               ; 10
        mov  [si+2], dx             ; 11 base+disp8
        mov  bx, 4                  ; 12
        mov  ax, [bx+si]            ; 13 base+index
        add  [bx+di], ax            ; 14 read-modify-write
        mov  dx, [bx+di+2]          ; 15 base+index+disp8
        cmp  cx, INNER / 2 + 1      ; 16
        jb   .below                 ; 17
        inc  dx                     ;    (counts above INNER / 2 only)
.below: call func                   ; 18 (+2 in func: 19, 20)
        mov  ax, cx                 ; 21
        mov  bx, 7                  ; 22
        mul  bx                     ; 23
        xor  dx, dx                 ; 24
        mov  bx, 13                 ; 25
        div  bx                     ; 26
        adc  dx, ax                 ; 27
        test cx, 1                  ; 28
        jnz  .odd                   ; 29
        nop                         ;    (even counts only)
.odd:   dec  cx                     ; 30
        jnz  inner                  ; 31
        mov  si, buf                ; copy 512 bytes
        mov  di, copy
        mov  cx, 256
        rep  movsw
        dec  bp
        jnz  outer
        mov  dx, 0x8900
        mov  si, shutdown
        mov  cx, 8
        rep  outsb
        hlt

func:   add  ax, bx
        ret

shutdown: db "Shutdown"

        times 510 - ($ - $$) db 0
        dw   0xaa55
