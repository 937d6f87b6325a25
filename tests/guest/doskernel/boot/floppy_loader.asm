; A floppy boot sector as a DOS loader is one: its code sits behind the formatter's BPB, and it
; loads a second stage of STAGE_SECTORS sectors from STAGE_LBA to 2000:0000 through INT 13h, one
; sector at a time, turning each linear sector into cylinder, head and sector with the BPB's
; geometry; then it jumps there with the boot drive in DL. A read that fails three times prints
; a line and ends with code 13h.
bits 16
org 0x7C00
%include "doskernel/boot/boot.inc"

STAGE_LBA     equ 16          ; crosses the end of track 0 (18 sectors) into head 1
STAGE_SECTORS equ 5
STAGE_SEGMENT equ 0x2000
BPB_SPT       equ 0x7C18
BPB_HEADS     equ 0x7C1A

    BOOT_SECTOR_START
    mov [drive], dl
    mov ax, STAGE_SEGMENT
    mov es, ax
    xor bx, bx
    mov ax, STAGE_LBA
    mov cx, STAGE_SECTORS
.next:
    push ax
    push cx
    call read_lba
    mov si, failed
    jc fail
    pop cx
    pop ax
    add bx, 512
    inc ax
    loop .next
    mov dl, [drive]
    jmp STAGE_SEGMENT:0

; AX = linear sector, ES:BX = buffer; carry set when every try failed.
read_lba:
    xor dx, dx
    div word [BPB_SPT]            ; AX = track, DX = sector - 1
    inc dx
    mov cl, dl
    xor dx, dx
    div word [BPB_HEADS]          ; AX = cylinder, DX = head
    mov dh, dl
    mov ch, al
    shl ah, 6
    or cl, ah
    mov dl, [drive]
    mov di, 3
.try:
    mov ax, 0x0201
    int 0x13
    jnc .done
    xor ax, ax                    ; reset, then once more
    int 0x13
    dec di
    jnz .try
    stc
.done:
    ret

    PRINT_ROUTINE
    FAIL_ROUTINE

drive:  db 0
failed: db "Loader: disk read failed", 13, 10, 0

    times 510 - ($ - $$) db 0
    dw 0xAA55
