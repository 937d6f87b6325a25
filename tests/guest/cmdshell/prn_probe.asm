; What a program can learn of PRN, written to PROBE.DAT (words and dwords little-endian):
;   00h  word   the handle of PRN opened for writing (FFFFh when the open failed)
;   02h  word   DX of IOCTL 4400h on that handle
;   04h  word   the handle's system file number (its byte in the PSP's handle table)
;   06h  word   AX of INT 2Fh 1216h for that number
;   08h  word   the entry's device information word (offset 05h)
;   0Ah  dword  the entry's device header pointer (offset 07h)
;   0Eh  11     the entry's name (offset 20h)
;   1Ah  word   status of an output request of 5 bytes made to that header's driver
;   1Ch  word   the request's count afterwards
;   1Eh  word   status of an output status request
;   20h  word   status of an input request of 3 bytes
;   22h  word   that request's count afterwards
;   24h  word   status of a non-destructive read request
;   26h  byte   headers in the device chain from the list of lists (up to 16), then per header:
;               dword its address, word its attributes, 8 bytes its name
; Driver requests are made only when the entry points at a header of the chain. Ends with code 0.
        org 100h
        cld
        mov di, result
        mov al, 0
        mov cx, result_end - result
        rep stosb
        mov word [result + 0], 0FFFFh
        mov ax, 3D01h
        mov dx, prn
        int 21h
        jc write_out
        mov [result + 0], ax
        mov bx, ax
        mov ax, 4400h
        int 21h
        mov [result + 2], dx
        les di, [34h]                   ; the handle table
        mov bx, [result + 0]
        mov bl, [es:di + bx]
        xor bh, bh
        mov [result + 4], bx
        mov ax, 1216h
        int 2Fh
        mov [result + 6], ax
        cmp ax, 0C000h
        jne chain
        mov ax, [es:di + 05h]
        mov [result + 8], ax
        mov ax, [es:di + 07h]
        mov [result + 0Ah], ax
        mov ax, [es:di + 09h]
        mov [result + 0Ch], ax
        push ds
        push es
        pop ds
        pop es
        lea si, [di + 20h]
        mov di, result + 0Eh
        mov cx, 11
        rep movsb
        push es
        pop ds

chain:  push ds
        pop es
        mov ah, 52h
        int 21h
        lea si, [bx + 22h]              ; the NUL header
        mov ax, es
        mov di, result + 27h
.next:  cmp byte [result + 26h], 16
        jae write_out
        mov es, ax
        mov [di], si
        mov [di + 2], ax
        mov dx, [es:si + 4]
        mov [di + 4], dx
        push si
        push di
        add si, 10
        add di, 6
        mov cx, 8
.name:  mov dl, [es:si]
        mov [di], dl
        inc si
        inc di
        loop .name
        pop di
        pop si
        add di, 14
        inc byte [result + 26h]
        cmp si, [result + 0Ah]
        jne .link
        cmp ax, [result + 0Ch]
        jne .link
        mov byte [found], 1
.link:  mov dx, [es:si]
        mov ax, [es:si + 2]
        mov si, dx
        cmp si, 0FFFFh
        jne .next

        ; The driver behind the header, called the way a spooler does, when the header is one
        ; of the chain's.
        cmp byte [found], 0
        je write_out
        mov es, [result + 0Ch]
        mov si, [result + 0Ah]
        mov ax, es
        mov [strategy + 2], ax
        mov [interrupt + 2], ax
        mov ax, [es:si + 6]
        mov [strategy], ax
        mov ax, [es:si + 8]
        mov [interrupt], ax
        push ds
        pop es
        mov dx, prn
        mov cx, 5
        mov al, 8                       ; output
        mov di, result + 1Ah
        call transfer
        mov al, 0Ah                     ; output status
        call drive
        mov [result + 1Eh], ax
        mov dx, buffer
        mov cx, 3
        mov al, 4                       ; input
        mov di, result + 20h
        call transfer
        mov al, 5                       ; non-destructive read
        call drive
        mov [result + 24h], ax

write_out:
        push cs
        pop ds
        mov ah, 3Ch
        xor cx, cx
        mov dx, fname
        int 21h
        jc .end
        mov bx, ax
        mov ah, 40h
        mov cx, result_end - result
        mov dx, result
        int 21h
        mov ah, 3Eh
        int 21h
.end:   mov ax, 4C00h
        int 21h

; A transfer of command AL of CX bytes at DS:DX; its status and count afterwards go to DI.
transfer:
        mov [request + 0Eh], dx
        mov [request + 10h], ds
        mov [request + 12h], cx
        call drive
        mov [di], ax
        mov ax, [request + 12h]
        mov [di + 2], ax
        ret

; The request of command AL, given at ES:BX to the strategy entry, then the interrupt entry;
; AX = its status word afterwards.
drive:  mov byte [request], 16h
        mov [request + 2], al
        mov word [request + 3], 0
        mov bx, request
        call far [strategy]
        call far [interrupt]
        push cs
        pop ds
        mov ax, [request + 3]
        ret

prn     db 'PRN', 0
fname   db 'PROBE.DAT', 0
found   db 0
strategy  dd 0
interrupt dd 0
request times 16h db 0
buffer  times 3 db 0
result  times 27h + 16 * 14 db 0
result_end:
