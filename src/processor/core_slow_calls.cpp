// The thunks behind the bodies' slow-path calls (see KeepReadSlow in core_support.h). Each saves
// every general register but RAX, aligns the stack, moves its arguments from EAX (the address) and
// EDX (a store's value) into the C calling convention and calls the C++ slow path. Its caller has
// stepped 128 bytes below its stack pointer first, which the unwind rules state.
#include <exception>
#include <utility>

#include "processor/core_support.h"

namespace core {
std::exception_ptr keep_call_exception;
[[noreturn]] void KeepCallRethrow() {
    std::exception_ptr e = std::move(keep_call_exception);
    keep_call_exception = nullptr;
    std::rethrow_exception(e);
}
}  // namespace core

namespace {
// An exception must not unwind through a thunk (the frames around it describe the stack as the
// compiler left it, without the thunk's red-zone step), so it is held here and thrown again
// from the body once the thunk has returned.
template <class F> auto Held(F f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        core::keep_call_exception = std::current_exception();
        return decltype(f())();
    }
}
}  // namespace

extern "C" {
uint32_t CoreSlow_Read8(uint32_t a) { return Held([a] { return uint32_t{core::ReadSlow<uint8_t>(a)}; }); }
uint32_t CoreSlow_Read16(uint32_t a) { return Held([a] { return uint32_t{core::ReadSlow<uint16_t>(a)}; }); }
uint32_t CoreSlow_Read32(uint32_t a) { return Held([a] { return core::ReadSlow<uint32_t>(a); }); }
void CoreSlow_Write8(uint32_t a, uint32_t v) { Held([a, v] { core::WriteSlow<uint8_t>(a, static_cast<uint8_t>(v)); }); }
void CoreSlow_Write16(uint32_t a, uint32_t v) { Held([a, v] { core::WriteSlow<uint16_t>(a, static_cast<uint16_t>(v)); }); }
void CoreSlow_Write32(uint32_t a, uint32_t v) { Held([a, v] { core::WriteSlow<uint32_t>(a, v); }); }
uint32_t CoreSlow_Fetch16(uint32_t a) {
    return Held([a] { return uint32_t{core::NormalCore::FetchOutsideCodePage<uint16_t>(a)}; });
}
uint32_t CoreSlow_Fetch32(uint32_t a) { return Held([a] { return core::NormalCore::FetchOutsideCodePage<uint32_t>(a); }); }
}

#define CORE_KEEP_THUNK(name, target)                 \
    "    .p2align 4\n"                                \
    "    .globl " #name "\n"                          \
    "    .hidden " #name "\n"                         \
    "    .type " #name ", @function\n"                \
    #name ":\n"                                       \
    "    .cfi_startproc\n"                            \
    "    .cfi_def_cfa %rsp, 136\n"                    \
    "    .cfi_offset %rip, -136\n"                    \
    "    push %rbp\n"                                 \
    "    .cfi_def_cfa_offset 144\n"                   \
    "    .cfi_offset %rbp, -144\n"                    \
    "    mov %rsp, %rbp\n"                            \
    "    .cfi_def_cfa_register %rbp\n"                \
    "    push %rcx\n    push %rdx\n    push %rsi\n    push %rdi\n" \
    "    push %r8\n    push %r9\n    push %r10\n    push %r11\n"   \
    "    and $-16, %rsp\n"                            \
    "    mov %eax, %edi\n"                            \
    "    mov %edx, %esi\n"                            \
    "    call " #target "\n"                          \
    "    lea -64(%rbp), %rsp\n"                       \
    "    pop %r11\n    pop %r10\n    pop %r9\n    pop %r8\n"       \
    "    pop %rdi\n    pop %rsi\n    pop %rdx\n    pop %rcx\n"     \
    "    pop %rbp\n"                                  \
    "    .cfi_def_cfa %rsp, 136\n"                    \
    "    ret\n"                                       \
    "    .cfi_endproc\n"                              \
    "    .size " #name ", .-" #name "\n"

asm("    .text\n"
    CORE_KEEP_THUNK(CoreKeep_Read8, CoreSlow_Read8)
    CORE_KEEP_THUNK(CoreKeep_Read16, CoreSlow_Read16)
    CORE_KEEP_THUNK(CoreKeep_Read32, CoreSlow_Read32)
    CORE_KEEP_THUNK(CoreKeep_Write8, CoreSlow_Write8)
    CORE_KEEP_THUNK(CoreKeep_Write16, CoreSlow_Write16)
    CORE_KEEP_THUNK(CoreKeep_Write32, CoreSlow_Write32)
    CORE_KEEP_THUNK(CoreKeep_Fetch16, CoreSlow_Fetch16)
    CORE_KEEP_THUNK(CoreKeep_Fetch32, CoreSlow_Fetch32));
