// Entry points of modules that are not built yet. Each does nothing; the issue that builds a
// module deletes its entries here (and in placeholders.cpp) and declares them in its own header.
// What is listed here is missing from the program.
#pragma once
#include <cstdint>

// section "cpu"
// recompiler: code cache set-up and release, its core init and run function (which hands the
// slice to the normal core until translation exists)
void DYNREC_CacheInit(bool enable);
void DYNREC_CacheClose();
void CoreDynrec_Init();
int32_t CoreDynrec_Run();
