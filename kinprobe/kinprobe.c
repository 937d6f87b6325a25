/* kinprobe: reads and writes a card's ports and memory and checks that a serial-port or
 * disk-controller card raises its interrupt. Numbers are hexadecimal, interrupt lines decimal. */
#include <stdio.h>
#include "dosrt.h"
#include "routines.h"

#define ESC 0x1b

int port, dport, irq, dirq;
/* Kept across items: a line without a number leaves them as they were. */
static long mem_addr, mem_data, out_data;

static int vector_of(int line)
{
    return line < 8 ? line + 0x08 : line + 0x68;
}

static void read_hex(int *value)
{
    long v = *value;
    if (kp_number(16, &v)) *value = (int)v;
}

/* Only the lines the bridge passes on can be hooked; anything else asks again. */
static int read_line_number(char *prompt, int current)
{
    long v;
    for (;;) {
        printf(prompt);
        v = current;
        kp_number(10, &v);
        if ((v >= 3 && v <= 7) || (v >= 9 && v <= 12) || v == 14 || v == 15) return (int)v;
    }
}

/* Up to FFFFh the address is split as a 16-bit value with its sign, so 8000h-FFFFh reach
 * F8000h-FFFFFh; above that it is linear, up to FFFFFh. */
static void read_address(unsigned *seg, unsigned *off)
{
    long v;
    for (;;) {
        printf("\n type mem addr -> ");
        v = mem_addr;
        kp_number(16, &v);
        if ((unsigned long)v <= 0xFFFFFL) break;
    }
    mem_addr = v;
    *off = (unsigned)v & 0x0F;
    if (v <= 0xFFFFL) {
        *seg = (unsigned)v >> 4;
        if (v & 0x8000L) *seg |= 0xF000;
    } else {
        *seg = (unsigned)(v >> 4);
    }
}

static void memory_read(void)
{
    unsigned seg, off, i;
    read_address(&seg, &off);
    printf("\n memory %lx -> ", mem_addr);
    for (i = 0; i < 128; ++i) printf("%04x, ", kp_peekw(seg, off + 2 * i));
}

static void memory_write(void)
{
    unsigned seg, off;
    read_address(&seg, &off);
    printf("\n type data -> ");
    kp_number(16, &mem_data);
    kp_pokew(seg, off, (unsigned)mem_data);
}

/* Asks for the base port (kept even when the check fails) and checks that the register at
 * base + reg keeps 5Ah. */
static int present(char *prompt, int *base, int reg, char *absent)
{
    printf(prompt);
    read_hex(base);
    kp_outb(*base + reg, 0x5A);
    if (kp_inb(*base + reg) == 0x5A) return 1;
    printf(absent);
    return 0;
}

static void serial_test(void)
{
    int before, k;
    if (port == 0) {
        if (!present("\n type serial i/o port addr (2f8/3f8/6f8/7f8) -> ", &port, 7,
                     "\n !!! err - ser not present"))
            return;
        kp_outb(port + 4, 0x08);   /* OUT2 gates the UART's interrupt line */
        irq = read_line_number("\n type serial irq (3/4) -> ", irq);
        kp_hook(vector_of(irq));
    }
    do {
        before = cnt;
        printf("\n --- push a key to generate irq ---");
        kp_key(0);
        kp_outb(port + 1, 0x07);
        printf("\n --- push a key to clear irq ---");
        k = kp_key(0);
        kp_outb(port + 1, 0x00);
        if (cnt == before) printf("\n !!! err - ser irq not generated");
        else printf("\n !!! ok - ser i/o, irq !!!");
    } while (k != ESC);
}

static void disk_test(void)
{
    int before, status;
    if (dport == 0) {
        if (!present("\n type disk i/o port addr (170/1f0/570/5f0) -> ", &dport, 3,
                     "\n !!! err - disk not present"))
            return;
        dirq = read_line_number("\n type disk irq (14/15) -> ", dirq);
        kp_hook(vector_of(dirq));
    }
    before = cnt;
    kp_outb(dport + 2, 1);
    kp_outb(dport + 3, 1);
    kp_outb(dport + 4, 0);
    kp_outb(dport + 5, 0);
    kp_outb(dport + 6, 0xA0);
    printf("\n --- push a key to get results ---");
    kp_key(0);
    kp_outb(dport + 7, 0x20);
    printf("\n --- push a key to get results ---");
    kp_key(0);
    status = kp_inb(dport + 7);
    if (cnt == before) {
        printf("\n !!! err - disk irq not generated");
    } else {
        printf("\n !!! ok - disk i/o, irq !!!");
        if (status & 1) printf("\n !!! err - disk read");   /* bit 1 is only the index pulse */
    }
}

int main()
{
    int v;
    kp_init();
    printf("\n !!! Zel Technologies - 16bit test application");
    isradr = (short)isr;
    printf("\n cs==%x, ds=%x, es=%x, ip=%x ", kp_cs(), kp_ds(), kp_es(), 0x6F);
    for (;;) {
        printf("\n 1-inp, 2-outp, 3-memr, 4-memw, ...  ESC to exit");
        printf("\n s-ser port tst, d-disk tst  -> ");
        switch (kp_key(1)) {
        case ESC:
            kp_restore();
            return 0;
        case '1':
            printf("\n type port addr -> ");
            read_hex(&port);
            v = kp_inb(port);
            printf("\n inp ( %x ) = %x", port, v);
            break;
        case '2':
            printf("\n type port addr -> ");
            read_hex(&port);
            printf("\n type data -> ");
            kp_number(16, &out_data);
            kp_outb(port, (unsigned)out_data & 0xFF);
            break;
        case '3': memory_read(); break;
        case '4': memory_write(); break;
        case 's': serial_test(); break;
        case 'd': disk_test(); break;
        }
    }
}
