; Detects the OPL chip at 388h as games do, then holds an A4 (440 Hz) on channel 0 and halts with
; interrupts off. Loaded at 0000:7C00. Results at 0:0500: the status after the timers' reset,
; the status at once after timer 1 is started at FFh, the status once bit 7 showed (or the last
; one read), and at 0:0504 a word: how many status reads that took.
        bits 16
        org  0x7c00
        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7c00
        mov  dx, 0x388
        mov  ax, 0x0460         ; timers masked and stopped
        call opl
        mov  ax, 0x0480         ; flags reset
        call opl
        in   al, dx
        mov  [0x500], al
        mov  ax, 0x02FF         ; timer 1 counter FFh: 80 us
        call opl
        mov  ax, 0x0421         ; start timer 1, timer 2 masked
        call opl
        in   al, dx
        mov  [0x501], al
        xor  bx, bx
poll:   inc  bx
        in   al, dx
        test al, 0x80
        jnz  seen
        cmp  bx, 0xFFFF
        jne  poll
seen:   mov  [0x502], al
        mov  [0x504], bx
        mov  ax, 0x0460
        call opl
        mov  ax, 0x0480
        call opl
        mov  si, note
        call opl_writes
        cli
        hlt

%include "sound/opl.inc"

; A silent modulator and a loud sine carrier, frequency number 580 at block 4, keyed on.
note:   dw   0x2001, 0x403F, 0x2321, 0x4300, 0x63F0, 0x830F, 0xA044, 0xB032, 0
