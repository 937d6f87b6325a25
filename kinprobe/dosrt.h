/* The DOS run-time layer kinprobe needs beyond the compiler's library: ports, far words,
 * segment registers, vectors through DOS, the counting interrupt handler and console input. */
#ifndef KINPROBE_DOSRT_H
#define KINPROBE_DOSRT_H

unsigned kp_inb(unsigned port);
void     kp_outb(unsigned port, unsigned value);
unsigned kp_inw(unsigned port);
void     kp_outw(unsigned port, unsigned value);
unsigned kp_peekw(unsigned seg, unsigned off);
void     kp_pokew(unsigned seg, unsigned off, unsigned value);
unsigned kp_cs(void);
unsigned kp_ds(void);
unsigned kp_es(void);

/* Vectors through INT 21h 35h and 25h. */
void kp_getvect(int vector, unsigned *off, unsigned *seg);
void kp_setvect(int vector, unsigned off, unsigned seg);
/* Points the vector at isr, keeping what it held before its first hooking. */
void kp_hook(int vector);
/* Puts back every vector kp_hook changed. */
void kp_restore(void);

/* Keeps every register, counts in cnt and returns; it sends no end-of-interrupt. */
void isr(void);
extern int cnt;

/* Must run first: remembers DS for the handlers, takes over Ctrl-C and asks whether standard
 * input is a file. */
void kp_init(void);
/* Restores the vectors and ends the program with 0. */
void kp_end(void);

/* One key, with or without echo; the end of a redirected input ends the program. */
int  kp_key(int echo);
/* One number on a line of its own, converted as scanf's "%lx" (base 16) or "%ld" (base 10)
 * would: 1 and *value set when the line holds one, 0 and *value untouched otherwise. */
int  kp_number(int base, long *value);

#endif
