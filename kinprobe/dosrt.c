/* kinprobe's DOS run-time layer; see dosrt.h. The compiler's library brings printf, start-up
 * and exit; everything that touches ports, far memory, vectors or the console is here. */
#include <stdio.h>
#include <stdlib.h>
#include "dosrt.h"

#define LINE_MAX 80

/* Each vector kp_hook changed, with what it held before. */
static int      saved_vector[4];
static unsigned saved_off[4], saved_seg[4];
static int      saved_count;
static int      input_is_file;
/* The stack the Ctrl-C handler ends the program on: DOS may call it on a stack of its own. */
char            kp_break_stack[256];

void kp_break(void);
void kp_set_handler_ds(void);
unsigned kp_stdin_info(void);
int  kp_read_byte(char *c);
void kp_unread_byte(void);
int  kp_dos_key(int function);
void kp_dos_line(char *buffer);

#asm
  .text
kp_dseg: .word 0          ! the program's DS, for the handlers

! The small routines take their arguments through BX (SP + 2 is the first): SS is DS.
  export _kp_in
_kp_in:
  mov bx,sp
  mov dx,[bx+2]
  cmp word [bx+4],#0
  jne in_word
  in al,dx
  xor ah,ah
  ret
in_word:
  in ax,dx
  ret

  export _kp_out
_kp_out:
  mov bx,sp
  mov dx,[bx+2]
  mov ax,[bx+4]
  cmp word [bx+6],#0
  jne out_word
  out dx,al
  ret
out_word:
  out dx,ax
  ret

! kp_far (seg, off, value, write): the word at seg:off, or value stored there.
  export _kp_far
_kp_far:
  mov bx,sp
  push es
  mov es,[bx+2]
  mov ax,[bx+6]
  cmp word [bx+8],#0
  mov bx,[bx+4]
  jne far_write
  seg es
  mov ax,[bx]
  pop es
  ret
far_write:
  seg es
  mov [bx],ax
  pop es
  ret

  export _kp_cs
_kp_cs:
  mov ax,cs
  ret

  export _kp_ds
_kp_ds:
  mov ax,ds
  ret

  export _kp_es
_kp_es:
  mov ax,es
  ret

  export _kp_getvect
_kp_getvect:
  mov bx,sp
  mov al,[bx+2]
  mov ah,#$35
  push es
  push bx
  int $21
  mov cx,bx
  mov dx,es
  pop bx
  pop es
  push di
  mov di,[bx+4]
  mov [di],cx
  mov di,[bx+6]
  mov [di],dx
  pop di
  ret

! The segment is loaded last: BX addresses the arguments through DS.
  export _kp_setvect
_kp_setvect:
  mov bx,sp
  push ds
  mov al,[bx+2]
  mov dx,[bx+4]
  mov ds,[bx+6]
  mov ah,#$25
  int $21
  pop ds
  ret

  export _isr
_isr:
  push ax
  push ds
  seg cs
  mov ax,[kp_dseg]
  mov ds,ax
  inc word [_cnt]
  pop ds
  pop ax
  iret

! INT 23h: restore the vectors and end, on the program's own data and a stack of its own.
  export _kp_break
_kp_break:
  cli
  seg cs
  mov ax,[kp_dseg]
  mov ds,ax
  mov es,ax
  mov ss,ax
  mov sp,#_kp_break_stack+256
  sti
  cld
  call _kp_end

  export _kp_set_handler_ds
_kp_set_handler_ds:
  mov ax,ds
  seg cs
  mov [kp_dseg],ax
  ret

! IOCTL 4400h on handle 0: the device information word, 80h (a device) when DOS refuses.
  export _kp_stdin_info
_kp_stdin_info:
  mov ax,#$4400
  xor bx,bx
  int $21
  mov ax,dx
  jnc info_done
  mov ax,#$80
info_done:
  ret

! One byte from handle 0 into *c: 1, or 0 at the end of input or on an error.
  export _kp_read_byte
_kp_read_byte:
  push bp
  mov bp,sp
  mov dx,[bp+4]
  xor bx,bx
  mov cx,#1
  mov ah,#$3f
  int $21
  jnc read_done
  xor ax,ax
read_done:
  pop bp
  ret

! Handle 0 one byte back, so a line never takes what follows it.
  export _kp_unread_byte
_kp_unread_byte:
  mov ax,#$4201
  xor bx,bx
  mov cx,#$ffff
  mov dx,cx
  int $21
  ret

  export _kp_dos_key
_kp_dos_key:
  push bp
  mov bp,sp
  mov ah,[bp+4]
  int $21
  xor ah,ah
  pop bp
  ret

  export _kp_dos_line
_kp_dos_line:
  push bp
  mov bp,sp
  mov dx,[bp+4]
  mov ah,#$0a
  int $21
  pop bp
  ret
#endasm

void kp_init(void)
{
    kp_set_handler_ds();
    kp_setvect(0x23, (unsigned)kp_break, kp_cs());
    input_is_file = !(kp_stdin_info() & 0x80);
}

void kp_hook(int vector)
{
    int i;
    for (i = 0; i < saved_count && saved_vector[i] != vector; ++i) {}
    if (i == saved_count && saved_count < 4) {
        kp_getvect(vector, &saved_off[i], &saved_seg[i]);
        saved_vector[i] = vector;
        ++saved_count;
    }
    kp_setvect(vector, (unsigned)isr, kp_cs());
}

void kp_restore(void)
{
    while (saved_count > 0) {
        --saved_count;
        kp_setvect(saved_vector[saved_count], saved_off[saved_count], saved_seg[saved_count]);
    }
}

void kp_end(void)
{
    kp_restore();
    fflush(stdout);
    exit(0);
}

int kp_key(int echo)
{
    char c;
    int k;
    fflush(stdout);
    if (input_is_file) {
        if (!kp_read_byte(&c)) kp_end();
        return c & 0xff;
    }
    k = kp_dos_key(echo ? 0x01 : 0x08);
    /* An extended key comes as 0 and its scan code: both are one key. */
    if (k == 0) kp_dos_key(0x08);
    return k;
}

/* One line into text, without its end; 0Ah at the console, byte by byte from a file. */
static void read_line(char *text)
{
    static char buffer[LINE_MAX + 2];
    char c;
    int n = 0, i;
    if (!input_is_file) {
        buffer[0] = LINE_MAX;
        kp_dos_line(buffer);
        n = buffer[1] & 0xff;
        for (i = 0; i < n; ++i) text[i] = buffer[2 + i];
        text[n] = 0;
        return;
    }
    for (;;) {
        if (!kp_read_byte(&c)) {
            if (n == 0) kp_end();
            break;
        }
        if (c == '\n') break;
        if (c == '\r') {
            if (kp_read_byte(&c) && c != '\n') kp_unread_byte();
            break;
        }
        if (n < LINE_MAX) text[n++] = c;
    }
    text[n] = 0;
}

static int digit(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

int kp_number(int base, long *value)
{
    char text[LINE_MAX + 1];
    char *p = text;
    unsigned long v = 0;
    int negative = 0, digits = 0;
    fflush(stdout);
    read_line(text);
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2]) < 16) p += 2;
    for (; digit(*p) < base; ++p, ++digits) v = v * base + digit(*p);
    if (!digits) return 0;
    *value = negative ? -(long)v : (long)v;
    return 1;
}
