; Drive Z: through INT 21h: opens a file there, reads it, seeks back from its end and reads the
; last byte, fails to write to it, then lists Z: with find first and find next into its own DTA.
; Results go to fixed places behind the code; the program stops with CLI and HLT.
        bits 16
        org  0x100

        mov  ax, cs
        mov  ds, ax
        mov  es, ax
        mov  ah, 0x1a                ; DTA = dta
        mov  dx, dta
        int  0x21

        mov  ax, 0x3d00              ; open for reading
        mov  dx, fname
        int  0x21
        jc   fail
        mov  [handle], ax

        mov  ah, 0x3f                ; read up to 64 bytes
        mov  bx, [handle]
        mov  cx, 64
        mov  dx, readbuf
        int  0x21
        jc   fail
        mov  [readcount], ax

        mov  ax, 0x4202              ; from the end, offset -1
        mov  bx, [handle]
        mov  cx, 0xffff
        mov  dx, 0xffff
        int  0x21
        jc   fail
        mov  [seekpos], ax
        mov  [seekpos + 2], dx
        mov  ah, 0x3f
        mov  bx, [handle]
        mov  cx, 1
        mov  dx, lastbyte
        int  0x21
        jc   fail

        mov  ah, 0x40                ; writing to Z: fails
        mov  bx, [handle]
        mov  cx, 1
        mov  dx, lastbyte
        int  0x21
        jnc  fail
        mov  [writeerr], ax

        mov  ah, 0x3e
        mov  bx, [handle]
        int  0x21
        jc   fail

        mov  di, names               ; each found name, 13 bytes apart
        mov  ah, 0x4e
        mov  cx, 0
        mov  dx, pattern
        int  0x21
.next:  jc   .done
        inc  word [found]
        cmp  word [found], 8         ; room for eight names
        ja   .skip
        mov  si, dta + 0x1e
        mov  cx, 13
        rep  movsb
.skip:  mov  ah, 0x4f
        int  0x21
        jmp  .next
.done:  mov  [finderr], ax
        mov  word [status], 0x600d
        cli
        hlt
fail:   mov  [status], ax
        cli
        hlt

fname:     db "z:\zdtest.txt", 0
pattern:   db "Z:\*.*", 0
handle:    dw 0
; The results at fixed offsets, which the test reads: 0300h status, 0302h read count, 0304h the
; position after the seek, 0308h the write's error, 030Ah files found, 030Ch the error that ended
; the search, 030Eh the last byte; 0320h the bytes read, 0360h the names found, 03E0h the DTA.
        times 0x200 - ($ - $$) db 0
results:
status:    dw 0xffff                 ; 600Dh when every step went as expected, else the error
readcount: dw 0
seekpos:   dd 0
writeerr:  dw 0
found:     dw 0
finderr:   dw 0
lastbyte:  db 0
        times 0x220 - ($ - $$) db 0
readbuf:   times 64 db 0
names:     times 13 * 8 db 0
        times 0x2e0 - ($ - $$) db 0
dta:       times 128 db 0
