/* The DOS run-time layer kinprobe needs beyond the compiler's library: ports, far words,
 * segment registers, vectors through DOS, the counting interrupt handler and console input. */
#ifndef KINPROBE_DOSRT_H
#define KINPROBE_DOSRT_H

/* Port input and output, a byte (word 0) or a word. */
unsigned kp_in(unsigned port, int word);
void     kp_out(unsigned port, unsigned value, int word);
#define kp_inb(port) kp_in(port, 0)
#define kp_outb(port, value) kp_out(port, value, 0)
#define kp_inw(port) kp_in(port, 1)
#define kp_outw(port, value) kp_out(port, value, 1)
/* The word at seg:off (write 0), or value stored there (write 1). */
unsigned kp_far(unsigned seg, unsigned off, unsigned value, int write);
#define kp_peekw(seg, off) kp_far(seg, off, 0, 0)
#define kp_pokew(seg, off, value) kp_far(seg, off, value, 1)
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
