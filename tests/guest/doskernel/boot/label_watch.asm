; A floppy boot sector for the window tests, its code behind the formatter's BPB (the test keeps
; the image's bytes 03h-3Dh). It keeps reading sector 1 of drive A: through INT 13h, about 18
; times a second (HLT until the timer ticks), and whenever the volume label in the BPB read
; there differs from the last one shown, prints "Drive A: holds disk " and the label through
; INT 10h, so that a swapped floppy shows on the screen. It never ends.
bits 16
org 0x7C00
%include "doskernel/boot/boot.inc"

BUFFER   equ 0x0600
LABEL_AT equ 0x2B               ; the volume label in a FAT12/FAT16 BPB

    BOOT_SECTOR_START
poll:
    mov bx, BUFFER
    mov ax, 0x0201
    mov cx, 0x0001
    xor dx, dx
    int 0x13
    jc .wait
    mov si, BUFFER + LABEL_AT
    mov di, shown
    mov cx, 11
    repe cmpsb
    je .wait
    mov si, BUFFER + LABEL_AT
    mov di, shown
    mov cx, 11
    rep movsb
    mov si, holds
    call print
    mov si, shown
    call print
    mov si, line_end
    call print
.wait:
    sti
    hlt
    jmp poll

    PRINT_ROUTINE

holds:    db "Drive A: holds disk ", 0
shown:    times 11 db 0
          db 0
line_end: db 13, 10, 0

    times 510 - ($ - $$) db 0
    dw 0xAA55
