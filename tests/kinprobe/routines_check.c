/* Runs kinprobe's GetNumb on a few texts, gen_int on a vector hooked to isr and the word port
 * routines on port 300h, and prints what came back, for the kinprobe tests to compare. */
#include <stdio.h>
#include "dosrt.h"
#include "routines.h"

#define VECTOR 0x60

int main()
{
    unsigned off0, seg0, off1, seg1;
    kp_init();
    kp_getvect(VECTOR, &off0, &seg0);
    printf("GetNumb %x %x %x %x\n", GetNumb("3f8"), GetNumb("1g2"), GetNumb("A0 "), GetNumb(""));
    kp_hook(VECTOR);
    gen_int(VECTOR);
    gen_int(VECTOR);
    printf("gen_int cnt=%d handler=%s\n", cnt,
           isradr == (short)isr && cseg == (short)kp_cs() ? "isr" : "other");
    kp_restore();
    kp_getvect(VECTOR, &off1, &seg1);
    printf("restored %s\n", off1 == off0 && seg1 == seg0 ? "yes" : "no");
    kp_outw(0x300, 0xbeef);
    printf("inw %x\n", kp_inw(0x300));
    return 0;
}
