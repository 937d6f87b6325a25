; A master boot record as DOS's is one: only its code bytes (0-1BDh) go into the disk, the
; partition table and the signature stay as the partitioning tool wrote them. It moves itself to
; 0000:0600h, takes the active entry (boot flag 80h), reads that partition's first sector to
; 0000:7C00h through INT 13h with the entry's own cylinder, head and sector and its boot flag as
; the drive, checks 55h AAh, and jumps there with DL = the drive and DS:SI at the entry. A
; failure prints a line and ends through INT 21h 4Ch with code 13h (the tests' stand-in DOS).
bits 16
org 0x0600
%include "doskernel/boot/boot.inc"

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7C00
    mov ds, ax
    mov es, ax
    sti
    cld
    mov si, 0x7C00
    mov di, 0x0600
    mov cx, 256
    rep movsw
    jmp 0:moved

moved:
    mov si, table
    mov cx, 4
.find:
    cmp byte [si], 0x80
    je .found
    add si, 16
    loop .find
    mov si, no_active
    jmp fail
.found:
    mov di, 3
.try:
    mov dl, [si]
    mov dh, [si + 1]
    mov cx, [si + 2]
    mov bx, 0x7C00
    mov ax, 0x0201
    int 0x13
    jnc .read
    xor ax, ax
    int 0x13
    dec di
    jnz .try
    mov si, read_failed
    jmp fail
.read:
    cmp word [0x7DFE], 0xAA55
    je .go
    mov si, no_system
    jmp fail
.go:
    mov dl, [si]
    jmp 0:0x7C00

    PRINT_ROUTINE
    FAIL_ROUTINE

no_active:   db "MBR: no active partition", 13, 10, 0
read_failed: db "MBR: error loading the partition's boot sector", 13, 10, 0
no_system:   db "MBR: missing operating system", 13, 10, 0

    times 0x1BE - ($ - $$) db 0
table:
    times 64 db 0
    dw 0xAA55
