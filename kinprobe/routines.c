/* Counter, handler address and the two routines no menu item reaches. */
#include "routines.h"

int   cnt;
short isradr, cseg;

/* Every character of '0' or above shifts the total by a digit; only hex digits add to it. */
int GetNumb(char *text)
{
    unsigned char *p = (unsigned char *)text;
    int n = 0, c;
    while (*p && *p >= '0') {
        c = *p++;
        if (c >= '0' && c <= '9') n += c - '0';
        else if (c >= 'a' && c <= 'f') n += c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') n += c - 'A' + 10;
        if (*p && *p >= '0') n <<= 4;
    }
    return n;
}

#asm
  .text
  export _gen_int
_gen_int:
  push bp
  mov bp,sp
  push es
  push si
  push di
  xor ax,ax
  mov es,ax
  mov bl,[bp+4]
  xor bh,bh
  shl bx,#1
  shl bx,#1
  push es
  push bx               ! the handler need not keep them
  pushf
  seg es
  callf [bx]
  pop bx
  pop es
  seg es
  mov ax,[bx]
  mov [_isradr],ax
  seg es
  mov ax,[bx+2]
  mov [_cseg],ax
  pop di
  pop si
  pop es
  pop bp
  ret
#endasm
