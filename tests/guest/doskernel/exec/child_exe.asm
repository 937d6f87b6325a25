; An MZ child with one relocation: the segment of its message is a relocated word, so the
; text prints only when EXEC added the load segment. Ends with 42h.
        bits 16
        org  0
hdr:    db   "MZ"
        dw   (file_end - hdr) % 512  ; bytes in the last page
        dw   (file_end - hdr + 511) / 512
        dw   1                       ; relocations
        dw   (image - hdr) / 16      ; header paragraphs
        dw   0x10                    ; minimum extra
        dw   0x100                   ; maximum extra
        dw   (stack_seg - image) / 16  ; SS
        dw   0x100                   ; SP
        dw   0
        dw   start - image           ; IP
        dw   0                       ; CS
        dw   relocs - hdr
        dw   0
relocs: dw   fix - image + 1, 0
        align 16, db 0
image:
start:  
fix:    mov  ax, (msg_seg - image) / 16
        mov  ds, ax
        mov  ah, 0x09
        xor  dx, dx
        int  0x21
        mov  ax, 0x4c42
        int  0x21
        align 16, db 0
msg_seg: db  "EXE child$"
        align 16, db 0
stack_seg: times 0x100 db 0
file_end:
