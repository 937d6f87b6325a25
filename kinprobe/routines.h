/* The interrupt counter, the handler address kinprobe keeps, and the two routines that its
 * menu does not call. */
#ifndef KINPROBE_ROUTINES_H
#define KINPROBE_ROUTINES_H

extern short isradr, cseg;

/* Hexadecimal digits up to a zero byte or a character below '0'; see routines.c. */
int  GetNumb(char *text);
/* Runs the vector's handler as an interrupt, then keeps the vector in cseg:isradr. */
void gen_int(int vector);

#endif
