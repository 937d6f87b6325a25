; A .COM program that uses the DOS kernel the way small programs do, then halts with interrupts
; off. It prints with 09h and 40h, colours a word through ANSI sequences, reads a line with 0Ah,
; reads Z:\TOUR.TXT and lists Z:\*.* with 4Eh/4Fh. Results at DS:0600h:
;   0600h  the 0Ah buffer (capacity 10, count, text and CR)
;   0620h  word: bytes read from TOUR.TXT, then the bytes (up to 32)
;   0660h  word: entries found, then 13 bytes of name per entry (up to 8)
;   06F0h  word: error of the first failing call, 0 when none
        bits 16
        org  0x100
        cld
        mov  word [err], 0
        mov  word [count], 0
        mov  ah, 0x09
        mov  dx, hello
        int  0x21
        mov  ah, 0x40
        mov  bx, 1
        mov  cx, via40_len
        mov  dx, via40
        int  0x21
        jc   fail
        mov  ah, 0x09
        mov  dx, colour
        int  0x21
        ; one line from the keyboard
        mov  byte [line], 10
        mov  ah, 0x0a
        mov  dx, line
        int  0x21
        ; the file on Z:
        mov  ax, 0x3d00
        mov  dx, tourname
        int  0x21
        jc   fail
        mov  bx, ax
        mov  ah, 0x3f
        mov  cx, 32
        mov  dx, filedata
        int  0x21
        jc   fail
        mov  [filelen], ax
        mov  ah, 0x3e
        int  0x21
        jc   fail
        ; the listing
        mov  ah, 0x1a
        mov  dx, dta
        int  0x21
        mov  ah, 0x4e
        mov  cx, 0
        mov  dx, pattern
        int  0x21
        jc   fail
        mov  di, names
found:  inc  word [count]
        mov  si, dta + 0x1e
        mov  cx, 13
        rep  movsb
        cmp  word [count], 8
        jae  done
        mov  ah, 0x4f
        int  0x21
        jnc  found
        cmp  ax, 18             ; no more files
        jne  fail
        jmp  done
fail:   mov  [err], ax
done:   cli
        hlt
        jmp  done

hello     db "Hello from DOS", 13, 10, "$"
via40     db "written with 40h", 13, 10
via40_len equ $ - via40
colour    db 27, "[1;32mgreen", 27, "[0m plain", 13, 10, "$"
tourname  db "Z:\TOUR.TXT", 0
pattern   db "Z:\*.*", 0

        times 0x500 - ($ - $$) db 0
line    equ 0x600
filelen equ 0x620
filedata equ 0x622
count   equ 0x660
names   equ 0x662
err     equ 0x6f0
dta     equ 0x700
