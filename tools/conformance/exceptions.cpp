// The exception table: recorded cases whose outcome differs from the emulator on purpose.
// Every other mismatch is a bug.
#include "conformance/exceptions.h"

#include <cstring>

namespace {

struct Exception {
    const char* stem;
    int index;   // -1: every case of the file
    const char* reason;
};

// No segment limit is checked: a word access at offset FFFFh goes to the next byte of memory
// instead of raising #GP (13) as the recorded CPU does.
constexpr const char* kWrap = "word operand at segment offset FFFFh: no segment-limit #GP";
// LOCK is executed as an empty instruction of its own, so a fault in the instruction after it
// pushes the IP of that instruction, one past the LOCK byte the recorded CPU pushes.
constexpr const char* kLock = "LOCK is an instruction of its own: the fault's IP is one past it";
// Any number of prefixes is accepted; the recorded CPU raises #GP for instructions over 10 bytes.
constexpr const char* kLength = "instruction longer than 10 bytes: no length limit";
// The emulated CPU is a 386: MOV to and from FS and GS exist, where the recorded 286 has #UD.
constexpr const char* kFsGs = "FS and GS exist on the emulated 386";
// C6, C7 and 8F do not examine their reg field, where the recorded CPU raises #UD for 1-7.
constexpr const char* kRegField = "reg field of C6/C7/8F not examined";

constexpr Exception kExceptions[] = {
    {"03", 39, kWrap},   // add ax,[si]
    {"19", 12, kWrap},   // sbb [es:bx],sp
    {"1B", 28, kWrap},   // sbb sp,[es:bx]
    {"31", 17, kWrap},   // xor [bx],bp
    {"33", 1, kWrap},   // xor bp,[bx]
    {"39", 11, kWrap},   // cmp [bp+si],ax
    {"39", 35, kWrap},   // cmp [si],ax
    {"3B", 27, kWrap},   // cmp ax,[bp+si]
    {"62", 1, kLock},   // lock bound bp,[bp+di]
    {"62", 11, kWrap},   // bound cx,[bp+si]
    {"6D", 1, kWrap},   // insw
    {"6D", 22, kWrap},   // insw
    {"6F", 6, kWrap},   // outsw
    {"6F", 24, kWrap},   // rep outsw
    {"81.0", 5, kLength},   // add word [si+1DDFh],7693h
    {"81.1", 4, kLength},   // or word [si+1DDFh],7693h
    {"81.2", 7, kLength},   // adc word [si+1DDFh],7693h
    {"81.3", 6, kLength},   // sbb word [si+1DDFh],7693h
    {"81.4", 1, kLength},   // and word [si+1DDFh],7693h
    {"81.5", 0, kLength},   // sub word [si+1DDFh],7693h
    {"81.6", 3, kLength},   // xor word [si+1DDFh],7693h
    {"81.7", 2, kLength},   // cmp word [si+1DDFh],7693h
    {"8C", 24, kFsGs},   // mov [bx+di+519Bh],fs
    {"8D", 36, kLock},   // (bad)
    {"8E", 8, kFsGs},   // mov fs,[bx+di+519Bh]
    {"8F", 0, kRegField},   // (bad)
    {"C1.0", 33, kWrap},   // rol word [bx],0C3h
    {"C1.1", 32, kWrap},   // ror word [bx],0C3h
    {"C1.2", 35, kWrap},   // rcl word [bx],0C3h
    {"C1.3", 34, kWrap},   // rcr word [bx],0C3h
    {"C1.4", 37, kWrap},   // shl word [bx],0C3h
    {"C1.5", 36, kWrap},   // shr word [bx],0C3h
    {"C1.6", 39, kWrap},   // sal word [bx],0C3h
    {"C1.7", 38, kWrap},   // sar word [bx],0C3h
    {"C4", 9, kWrap},   // les bx,[bx]
    {"C4", 38, kLock},   // (bad)
    {"C5", 1, kWrap},   // lds bx,[bx]
    {"C6", 0, kRegField},   // (bad)
    {"C6", 6, kRegField},   // (bad)
    {"C7", 8, kRegField},   // (bad)
    {"C7", 14, kRegField},   // (bad)
    {"C7", 17, kWrap},   // mov word [bx],0B391h
    {"C9", 9, kWrap},   // leave
    {"C9", 26, kLock},   // lock leave (BP = FFFFh as well)
    {"D1.0", 6, kWrap},   // rol word [si],1
    {"D1.1", 7, kWrap},   // ror word [si],1
    {"D1.2", 4, kWrap},   // rcl word [si],1
    {"D1.3", 5, kWrap},   // rcr word [si],1
    {"D1.4", 2, kWrap},   // shl word [si],1
    {"D1.5", 3, kWrap},   // shr word [si],1
    {"D1.6", 0, kWrap},   // sal word [si],1
    {"D1.7", 1, kWrap},   // sar word [si],1
    {"D3.0", 22, kWrap},   // rol word [si],cl
    {"D3.1", 23, kWrap},   // ror word [si],cl
    {"D3.2", 20, kWrap},   // rcl word [si],cl
    {"D3.3", 21, kWrap},   // rcr word [si],cl
    {"D3.4", 18, kWrap},   // shl word [si],cl
    {"D3.5", 19, kWrap},   // shr word [si],cl
    {"D3.6", 16, kWrap},   // sal word [si],cl
    {"D3.7", 17, kWrap},   // sar word [si],cl
    {"F6.6", 21, kLock},   // lock div bh
    {"F6.7", 20, kLock},   // lock idiv bh
    {"F7.0", 19, kWrap},   // test word [bx],8153h
    {"F7.1", 18, kWrap},   // test word [bx],8153h
    {"F7.2", 17, kWrap},   // not word [bx]
    {"F7.3", 16, kWrap},   // neg word [bx]
    {"F7.4", 23, kWrap},   // mul word [bx]
    {"F7.5", 22, kWrap},   // imul word [bx]
    {"F7.6", 21, kWrap},   // div word [bx]
    {"F7.6", 29, kLock},   // lock div di
    {"F7.7", 20, kWrap},   // idiv word [bx]
    {"F7.7", 28, kLock},   // lock idiv di
    {"FF.0", 10, kWrap},   // inc word [si]
    {"FF.1", 11, kWrap},   // dec word [si]
    {"FF.2", 8, kWrap},   // call word [si]
    {"FF.3", 9, kWrap},   // call far [si]
    {"FF.4", 14, kWrap},   // jmp word [si]
    {"FF.5", 15, kWrap},   // jmp far [si]
    {"FF.6", 12, kWrap},   // push word [si]
    {nullptr, 0, nullptr},
};

}  // namespace

const char* CONFORMANCE_Excepted(bool cpu286, const std::string& stem, int index) {
    if (!cpu286) return nullptr;
    for (const Exception& e : kExceptions) {
        if (!e.stem) break;
        if (stem == e.stem && (e.index < 0 || e.index == index)) return e.reason;
    }
    return nullptr;
}
