; A boot sector: prints a line through INT 10h, then writes itself, with the DX it was started
; with and a marker text, to sector 2 of drive 0 through INT 13h, and ends through INT 21h 4Ch
; with code 2Ah (the tests' stand-in DOS is still behind vector 21h).
bits 16
org 0x7C00

start:
    mov [entry_dx], dx
    mov si, message
.print:
    lodsb
    test al, al
    jz .printed
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp .print
.printed:
    xor ax, ax
    mov es, ax
    mov bx, 0x7C00
    mov ax, 0x0301          ; write one sector
    mov cx, 0x0002          ; cylinder 0, sector 2
    xor dx, dx              ; head 0, drive 0
    int 0x13
    mov al, 0x2A
    jnc .done
    mov al, 0x13            ; the write failed
.done:
    mov ah, 0x4C
    int 0x21
    hlt

message:  db "Booted from the image", 13, 10, 0
marker:   db "VELMOR BOOT MARK"
entry_dx: dw 0xFFFF

times 510 - ($ - $$) db 0
    dw 0xAA55
