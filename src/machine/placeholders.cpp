// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

#include "processor/core_normal.h"

void DYNREC_CacheInit(bool) {}
void DYNREC_CacheClose() {}
void CoreDynrec_Init() {}
int32_t CoreDynrec_Run() { return CoreNormal_Run(); }
