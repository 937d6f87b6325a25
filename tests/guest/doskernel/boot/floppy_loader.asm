; A floppy boot sector as a DOS loader is one: its code sits behind the BPB that the formatter
; wrote (the test keeps the image's bytes 03h-3Dh), and it loads a second stage of STAGE_SECTORS
; sectors from STAGE_LBA to 2000:0000 through INT 13h, one sector at a time, turning each linear
; sector into cylinder, head and sector with the BPB's geometry; then it jumps there with the
; boot drive in DL. A failed read prints a line and ends through INT 21h 4Ch with code 13h (the
; tests' stand-in DOS is still behind vector 21h).
bits 16
org 0x7C00

STAGE_LBA     equ 16          ; crosses the end of track 0 (18 sectors) into head 1
STAGE_SECTORS equ 5
STAGE_SEGMENT equ 0x2000
BPB_SPT       equ 0x7C18
BPB_HEADS     equ 0x7C1A

    jmp short start
    nop
    times 0x3E - ($ - $$) db 0    ; the BPB

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7C00
    sti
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

fail:
    mov si, failed
.print:
    lodsb
    test al, al
    jz .end
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp .print
.end:
    mov ax, 0x4C13
    int 0x21
    hlt

drive:  db 0
failed: db "Loader: disk read failed", 13, 10, 0

    times 510 - ($ - $$) db 0
    dw 0xAA55
