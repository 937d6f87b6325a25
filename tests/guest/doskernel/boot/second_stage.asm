; A second stage, entered at 2000:0000 with the boot drive in DL, whoever loaded it: it sums its
; own STAGE_BYTES as 16-bit words (proving every sector arrived in place), prints the line kept
; in its last sector through INT 10h, writes a marker sector (text, drive, sum) to cylinder 0,
; head 0, sector 6 of the boot drive through INT 13h, and ends through INT 21h 4Ch with code
; 2Ah (13h when the write failed).
bits 16
org 0
%include "doskernel/boot/boot.inc"

STAGE_BYTES equ 5 * 512
BUFFER_SEG  equ 0x3000

start:
    mov ax, cs
    mov ds, ax
    mov di, dx                    ; the drive, kept out of the bytes being summed
    xor si, si
    xor dx, dx
    mov cx, STAGE_BYTES / 2
    cld
.sum:
    lodsw
    add dx, ax
    loop .sum
    mov bp, dx
    mov ax, di
    mov [drive], al

    mov si, message
    call print
    mov ax, BUFFER_SEG
    mov es, ax
    xor di, di
    xor ax, ax
    mov cx, 256
    rep stosw
    xor di, di
    mov si, mark
    mov cx, mark_end - mark
    rep movsb
    movzx ax, byte [drive]
    stosw
    mov ax, bp
    stosw
    xor bx, bx
    mov ax, 0x0301
    mov cx, 0x0006                ; cylinder 0, sector 6
    mov dh, 0
    mov dl, [drive]
    int 0x13
    mov al, 0x2A
    jnc .end
    mov al, 0x13
.end:
    mov ah, 0x4C
    int 0x21
    hlt

    PRINT_ROUTINE

drive: db 0
mark:  db "VELMOR STAGE RAN"
mark_end:

    times STAGE_BYTES - 512 - ($ - $$) db 0
    ; the last sector: only a stage loaded whole can print this
message: db "Second stage running from its last sector", 13, 10, 0
    times STAGE_BYTES - ($ - $$) db 0
