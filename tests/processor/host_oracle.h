// The host CPU as an oracle for the emulated one: HOST("insn") is a function that runs one
// instruction natively on EAX, EBX, ECX and EDX with the given FLAGS and returns the registers
// and FLAGS it left. The host is x86-64, whose 32-bit forms define the same results and flags.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

struct Regs {
    uint32_t a, b, c, d;
    uint64_t flags;
};
using HostFn = Regs (*)(Regs);

// The red zone below RSP may hold the caller's locals, so the flag pushes step over it with LEA
// (which keeps the flags).
#define HOST(INSN)                                                                                   \
    +[](Regs r) {                                                                                    \
        uint64_t f;                                                                                  \
        const uint64_t s = r.flags;                                                                  \
        asm volatile("lea -128(%%rsp), %%rsp\n\tpushq %[s]\n\tpopfq\n\t" INSN                       \
                     "\n\tpushfq\n\tpopq %[f]\n\tlea 128(%%rsp), %%rsp"                              \
                     : "+a"(r.a), "+b"(r.b), "+c"(r.c), "+d"(r.d), [f] "=&r"(f)                      \
                     : [s] "r"(s)                                                                    \
                     : "cc", "memory");                                                              \
        r.flags = f;                                                                                 \
        return r;                                                                                    \
    }

// Operand values for oracle tables: the edges of every width and of the shift counts, then a
// few random words from the given seed.
inline std::vector<uint32_t> OracleValues(unsigned seed) {
    std::vector<uint32_t> v = {0, 1, 2, 0xF, 0x10, 0x1F, 0x20, 0x21, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                               0x10000, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x89ABCDEF};
    std::mt19937 rng(seed);
    for (int i = 0; i < 6; ++i) v.push_back(rng());
    return v;
}
