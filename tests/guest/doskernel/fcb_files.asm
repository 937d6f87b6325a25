; A .COM program that keeps its files the CP/M way, through FCBs on the current drive, checks
; every answer itself and halts with interrupts off. It creates LOG.DAT and writes three 16-byte
; records, reopens it and reads them back (the fourth read reports the end), rewrites record 1
; with a random write, renames the file to KEPT.DAT, makes TMP1.DAT and TMP2.DAT and deletes
; them with TMP?.DAT, then lists ????????.DAT. Results at DS:0600h:
;   0600h  byte: the step that failed, 0 when every step passed
;   0602h  byte: entries listed, then 11 name bytes per entry (up to 8)
        bits 16
        org  0x100
        cld
        mov  byte [failed], 0
        mov  byte [count], 0
        mov  ah, 0x1a
        mov  dx, dta
        int  0x21

        ; 1: create LOG.DAT, records of 16 bytes, three sequential writes
        mov  byte [step], 1
        mov  si, logname
        call setfcb
        mov  ah, 0x16
        mov  dx, fcb
        int  0x21
        call al_zero
        mov  word [fcb + 0x0e], 16
        mov  bl, 'A'
        mov  cx, 3
.write: call fill_dta
        push cx
        mov  ah, 0x15
        mov  dx, fcb
        int  0x21
        pop  cx
        call al_zero
        inc  bl
        loop .write
        cmp  byte [fcb + 0x20], 3
        jne  fail
        mov  ah, 0x10
        mov  dx, fcb
        int  0x21
        call al_zero

        ; 2: open again; size 48; read A, B, C; the fourth read reports the end
        mov  byte [step], 2
        mov  si, logname
        call setfcb
        mov  ah, 0x0f
        mov  dx, fcb
        int  0x21
        call al_zero
        cmp  word [fcb + 0x10], 48
        jne  fail
        cmp  word [fcb + 0x0e], 128
        jne  fail
        mov  word [fcb + 0x0e], 16
        mov  bl, 'A'
        mov  cx, 3
.read:  push cx
        mov  ah, 0x14
        mov  dx, fcb
        int  0x21
        call al_zero
        call check_dta
        pop  cx
        inc  bl
        loop .read
        mov  ah, 0x14
        mov  dx, fcb
        int  0x21
        cmp  al, 1
        jne  fail

        ; 3: record 1 becomes X through a random write; the random field stays
        mov  byte [step], 3
        mov  word [fcb + 0x21], 1
        mov  word [fcb + 0x23], 0
        mov  bl, 'X'
        call fill_dta
        mov  ah, 0x22
        mov  dx, fcb
        int  0x21
        call al_zero
        cmp  word [fcb + 0x21], 1
        jne  fail
        mov  ah, 0x10
        mov  dx, fcb
        int  0x21
        call al_zero

        ; 4: rename LOG.DAT to KEPT.DAT, the extension kept through '?'
        mov  byte [step], 4
        mov  si, renamefcb
        mov  di, fcb
        mov  cx, 28
        rep  movsb
        mov  ah, 0x17
        mov  dx, fcb
        int  0x21
        call al_zero

        ; 5: two scratch files, deleted together by a pattern
        mov  byte [step], 5
        mov  si, tmp1name
        call create_close
        mov  si, tmp2name
        call create_close
        mov  si, tmpwild
        call setfcb
        mov  ah, 0x13
        mov  dx, fcb
        int  0x21
        call al_zero
        mov  ah, 0x13            ; nothing is left to delete
        mov  dx, fcb
        int  0x21
        cmp  al, 0xff
        jne  fail

        ; 6: list ????????.DAT
        mov  byte [step], 6
        mov  si, allwild
        call setfcb
        mov  ah, 0x11
        mov  dx, fcb
        int  0x21
        call al_zero
        mov  di, names
.found: mov  si, dta + 1
        mov  cx, 11
        rep  movsb
        inc  byte [count]
        cmp  byte [count], 8
        jae  done
        mov  ah, 0x12
        mov  dx, fcb
        int  0x21
        cmp  al, 0
        je   .found
        cmp  al, 0xff
        jne  fail
        jmp  done

fail:   mov  al, [step]
        mov  [failed], al
done:   cli
        hlt
        jmp  done

al_zero:
        cmp  al, 0
        jne  .bad
        ret
.bad:   add  sp, 2
        jmp  fail

; The FCB at fcb from the 12 bytes at SI (drive and 8.3 name), the rest cleared.
setfcb: push di
        push cx
        mov  di, fcb
        mov  cx, 12
        rep  movsb
        xor  al, al
        mov  cx, 37 - 12
        rep  stosb
        pop  cx
        pop  di
        ret

create_close:
        call setfcb
        mov  ah, 0x16
        mov  dx, fcb
        int  0x21
        call al_zero
        mov  ah, 0x10
        mov  dx, fcb
        int  0x21
        call al_zero
        ret

; 16 bytes at the DTA: BL then the record's place 0-14, so each record is told apart.
fill_dta:
        push cx
        push di
        mov  di, dta
        mov  al, bl
        stosb
        xor  al, al
        mov  cx, 15
.f:     stosb
        inc  al
        loop .f
        pop  di
        pop  cx
        ret

check_dta:
        push cx
        push si
        mov  si, dta
        cmp  [si], bl
        jne  .bad
        inc  si
        xor  al, al
        mov  cx, 15
.c:     cmp  [si], al
        jne  .bad
        inc  si
        inc  al
        loop .c
        pop  si
        pop  cx
        ret
.bad:   pop  si
        pop  cx
        add  sp, 2
        jmp  fail

logname   db 0, "LOG     DAT"
tmp1name  db 0, "TMP1    DAT"
tmp2name  db 0, "TMP2    DAT"
tmpwild   db 0, "TMP?    DAT"
allwild   db 0, "????????DAT"
renamefcb db 0, "LOG     DAT", 0, 0, 0, 0
          db 0, "KEPT    ???"

        times 0x500 - ($ - $$) db 0
failed  equ 0x600
count   equ 0x602
names   equ 0x603
step    equ 0x6f0
fcb     equ 0x700
dta     equ 0x780
