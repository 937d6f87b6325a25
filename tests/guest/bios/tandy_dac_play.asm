; Plays 9000h bytes from 1000:8000 through INT 1Ah 83h (delay 358, amplitude 7), hooking INT 15h
; to see the end-of-transfer callout AX=91FBh, then stops with 84h and polls 81h until no transfer
; is in progress. Results at 0000:0500:
;   500h word  number of 91FBh callouts seen
;   502h byte  BIOS byte 4D4h at the first callout
;   504h word  FLAGS after 83h
;   506h word  AX of the last 81h
;   508h word  FLAGS of the last 81h
; Entered with a jump to 0000:7C00; halts at the end.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  word [0x500], 0
        mov  ax, [0x15 * 4]
        mov  [old15], ax
        mov  ax, [0x15 * 4 + 2]
        mov  [old15 + 2], ax
        mov  word [0x15 * 4], int15
        mov  word [0x15 * 4 + 2], 0
        sti
        mov  ax, 0x1000
        mov  es, ax
        mov  bx, 0x8000
        mov  cx, 0x9000
        mov  dx, 358
        mov  ax, 0x8307
        int  0x1a
        pushf
        pop  word [0x504]
played: cmp  word [0x500], 0
        je   played
        mov  ah, 0x84
        int  0x1a
poll:   mov  ah, 0x81
        int  0x1a
        jc   poll
        mov  [0x506], ax
        pushf
        pop  word [0x508]
stop:   cmp  word [0x500], 2          ; the stop block calls out as well
        jb   stop
        cli
        hlt

int15:  cmp  ax, 0x91fb
        jne  chain
        cmp  word [cs:0x500], 0
        jne  count
        push ax
        mov  al, [cs:0x4d4]
        mov  [cs:0x502], al
        pop  ax
count:  inc  word [cs:0x500]
chain:  jmp  far [cs:old15]

old15:  dd   0
