; A FAT16 partition boot sector as DOS's is one: its code sits behind the BPB that the formatter
; wrote (the test keeps the volume's bytes 03h-3Dh). From the BPB alone (hidden sectors,
; reserved sectors, FATs, root entries, geometry) it finds the root directory, reads it through
; INT 13h looking for STAGE.BIN, loads that file cluster by cluster along its FAT chain to
; 2000:0000 and jumps there with the boot drive in DL. A failure prints a line and ends through
; INT 21h 4Ch with code 13h (the tests' stand-in DOS is still behind vector 21h).
bits 16
org 0x7C00
cpu 386
%include "doskernel/boot/boot.inc"

BPB_SPC      equ 0x7C0D
BPB_RESERVED equ 0x7C0E
BPB_FATS     equ 0x7C10
BPB_ROOTS    equ 0x7C11
BPB_SPF      equ 0x7C16
BPB_SPT      equ 0x7C18
BPB_HEADS    equ 0x7C1A
BPB_HIDDEN   equ 0x7C1C
BPB_DRIVE    equ 0x7C24
BUFFER       equ 0x1000          ; one sector at 0000:1000h
LOAD_SEGMENT equ 0x2000

    BOOT_SECTOR_START
    mov [BPB_DRIVE], dl
    ; first FAT sector, root directory and data area, all absolute
    mov eax, [BPB_HIDDEN]
    movzx ebx, word [BPB_RESERVED]
    add eax, ebx
    mov [fat_lba], eax
    movzx ebx, byte [BPB_FATS]
    movzx ecx, word [BPB_SPF]
    imul ebx, ecx
    add eax, ebx
    mov [root_lba], eax
    movzx ecx, word [BPB_ROOTS]
    add ecx, 15
    shr ecx, 4                    ; 16 entries a sector
    add eax, ecx
    mov [data_lba], eax

    mov eax, [root_lba]
.root_sector:
    mov bx, BUFFER
    call read_lba
    mov di, BUFFER
.entry:
    cmp byte [di], 0
    je not_found
    push di
    push cx
    mov si, name
    mov cx, 11
    repe cmpsb
    pop cx
    pop di
    je found
    add di, 32
    cmp di, BUFFER + 512
    jb .entry
    inc eax
    loop .root_sector
not_found:
    mov si, missing
    jmp fail

found:
    movzx eax, word [di + 0x1A]   ; first cluster
    mov bx, LOAD_SEGMENT
    mov es, bx
.cluster:
    cmp ax, 0xFFF8
    jae .loaded
    cmp ax, 2
    jb bad_chain
    push eax
    sub eax, 2
    movzx ecx, byte [BPB_SPC]
    imul eax, ecx
    add eax, [data_lba]
.sector:
    xor bx, bx
    call read_lba
    mov bx, es
    add bx, 0x20                  ; next 512 bytes
    mov es, bx
    inc eax
    loop .sector
    pop eax
    ; the next cluster: its FAT word
    push es
    xor bx, bx
    mov es, bx
    mov edx, eax
    shr eax, 8                    ; 256 words a sector
    add eax, [fat_lba]
    mov bx, BUFFER
    call read_lba
    and dx, 0xFF
    shl dx, 1
    mov bx, dx
    movzx eax, word [BUFFER + bx]
    pop es
    jmp .cluster
.loaded:
    mov dl, [BPB_DRIVE]
    jmp LOAD_SEGMENT:0

bad_chain:
    mov si, broken
    jmp fail

; EAX = absolute sector, ES:BX = buffer; a failure ends the boot.
read_lba:
    pushad
    xor edx, edx
    movzx ecx, word [BPB_SPT]
    div ecx                       ; EAX = track, EDX = sector - 1
    mov cl, dl
    inc cl
    xor edx, edx
    movzx esi, word [BPB_HEADS]
    div esi                       ; EAX = cylinder, EDX = head
    mov dh, dl
    mov ch, al
    shl ah, 6
    or cl, ah
    mov dl, [BPB_DRIVE]
    mov ax, 0x0201
    int 0x13
    popad
    jc .failed
    ret
.failed:
    mov si, read_error
    jmp fail

    PRINT_ROUTINE
    FAIL_ROUTINE

name:       db "STAGE   BIN"
missing:    db "No STAGE.BIN", 13, 10, 0
broken:     db "Broken chain", 13, 10, 0
read_error: db "Disk error", 13, 10, 0
fat_lba:    dd 0
root_lba:   dd 0
data_lba:   dd 0

    times 510 - ($ - $$) db 0
    dw 0xAA55
