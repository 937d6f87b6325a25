// Callbacks: host functions that guest code reaches through a stub in the F000 segment holding
// the escape FE 38 nn nn. A core that meets the escape returns nn to the run loop, which calls
// the handler; the guest then continues behind the escape. Stubs are a guest-visible format.
//
// Numbers 0..127; each owns the 32 bytes at F000:(1000h + 32*n). The 256 INT stubs at
// F000:(2000h + 6*v) let host code run a guest interrupt handler (CALLBACK_RunRealInt).
// Runners nest: a handler may run guest code that meets further callbacks.
#pragma once
#include <cstdint>
#include <string>
class Section;

// 0 lets the guest continue; any other value ends the innermost MACHINE_Run with that value.
using CallbackHandler = uintptr_t (*)();

inline constexpr uint32_t CB_MAX = 128;
inline constexpr uint32_t CB_SEG = 0xF000;
inline constexpr uint32_t CB_BASE = 0x1000;   // offset of number 0's area in the segment
inline constexpr uint32_t CB_SIZE = 32;
inline constexpr uint32_t CB_INT_STUBS = 0x2000;
inline constexpr uint32_t CB_INT_STUB_SIZE = 6;

enum StubKind : uint32_t {
    STUB_NEAR_RET = 0, STUB_FAR_RET = 1, STUB_FAR_RET_POP8 = 2, STUB_INT_RET = 3, STUB_INT_RET32 = 4,
    STUB_STI_INT_RET = 5, STUB_MASTER_EOI_RET = 6, STUB_TIMER_IRQ = 7, STUB_KEYBOARD_IRQ = 8,
    STUB_SLAVE_IRQ9 = 9, STUB_MOUSE_IRQ_ENTRY = 10, STUB_MOUSE_IRQ_EXIT = 11,
    STUB_PCJR_KEYBOARD_IRQ = 12, STUB_MOUSE_INT33 = 13, STUB_CONSOLE_INT29 = 14,
    STUB_KEYBOARD_INT16 = 15, STUB_HOOKABLE_FAR = 16, STUB_DAC_DONE_IRQ = 17, STUB_DOS_INT21 = 20,
};

// Free entries hold CALLBACK_IllegalHandler; taken entries without a handler hold null.
extern CallbackHandler callback_handlers[CB_MAX];
extern uint32_t callback_stop_number;
extern uint32_t callback_idle_number;
extern uint32_t callback_default_numbers[2];
extern uint32_t callback_port_fault_number;

uintptr_t CALLBACK_DefaultHandler();   // 0
uintptr_t CALLBACK_StopHandler();      // 1
uintptr_t CALLBACK_IllegalHandler();   // fatal

uint32_t CALLBACK_AllocateSlot();
void CALLBACK_FreeSlot(uint32_t number);
void CALLBACK_SetLabel(uint32_t number, const char* label);
const char* CALLBACK_Label(uint32_t number);   // null when none
// Length written at the physical address; 0 for numbers above 127.
uint32_t CALLBACK_WriteStub(uint32_t number, StubKind kind, uint32_t phys, bool with_callback);
bool CALLBACK_Install(uint32_t number, CallbackHandler handler, StubKind kind, const char* label);
uint32_t CALLBACK_InstallAt(uint32_t number, CallbackHandler handler, StubKind kind, uint32_t phys, const char* label);
void CALLBACK_EraseStub(uint32_t number);
inline uint32_t CALLBACK_StubOffset(uint32_t number) { return CB_BASE + CB_SIZE * number; }
inline uint32_t CALLBACK_StubPhys(uint32_t number) { return CB_SEG * 16 + CALLBACK_StubOffset(number); }

// Calls the handler of a number a core returned. A number outside the table or without a
// handler comes from guest code, not from our stubs: it is logged once and skipped (0).
uintptr_t CALLBACK_Dispatch(uint32_t number);

void CALLBACK_RunRealInt(uint8_t vector);
void CALLBACK_RunRealFarCall(uint16_t segment, uint16_t offset);
void CALLBACK_RunIdle();

// Flags of the interrupt frame at SS:SP that the stub's IRET pops.
void CALLBACK_SetStackedZF(bool on);
void CALLBACK_SetStackedCF(bool on);
void CALLBACK_SetStackedIF(bool on);

class CallbackHook {
public:
    CallbackHook() = default;
    CallbackHook(const CallbackHook&) = delete;
    CallbackHook& operator=(const CallbackHook&) = delete;
    ~CallbackHook();

    void Install(CallbackHandler handler, StubKind kind, const char* label);
    uint32_t InstallAt(CallbackHandler handler, StubKind kind, uint32_t phys, const char* label);
    void InstallHandlerOnly(CallbackHandler handler, const char* label);
    void HookRealVector(uint8_t vector);
    uint32_t Number() const { return number_; }
    // Far pointer to the number's own stub, as a vector or a far call takes it.
    uint32_t RealPointer() const { return CB_SEG << 16 | CALLBACK_StubOffset(number_); }

private:
    enum class Kind { HandlerOnly, Stub };
    bool installed_ = false;
    uint32_t number_ = 0;
    Kind kind_ = Kind::HandlerOnly;
    uint32_t saved_vector_ = 0;
    uint8_t vector_ = 0;
    bool hooked_ = false;
};

void CALLBACK_Create(Section* sec);
// Forgets the log-once flags, as in a fresh process; only the machine builder calls this.
void CALLBACK_ResetProcessState();
