// The keyboard bind group and the host scan-code translation. With "usescancodes" a bind follows
// the physical key (its host scan code) whatever the host's layout; without, the SDL key code.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "frontend/sdl_mapper_groups.h"
#include "machine/host.h"

bool MAPPER_UseScanCodes = false;
int32_t MAPPER_ScanCodeTable[MAPPER_SCAN_ENTRIES];
uint8_t MAPPER_ScanCodeReverse[MAPPER_KEYS];
MAPPER_KeycodeProbe MAPPER_HomeKeycodeProbe = MAPPER_ProbeDisplayHomeKeycode;

namespace {

// Index = host scan code - 8. The keys every host numbers alike.
struct Entry {
    uint8_t index;
    int16_t sdl_key;
};
const Entry kCommonKeys[] = {
    {1, 27}, {2, 49}, {3, 50}, {4, 51}, {5, 52}, {6, 53}, {7, 54}, {8, 55}, {9, 56}, {10, 57}, {11, 48},
    {12, 45}, {13, 61}, {14, 8}, {15, 9}, {16, 113}, {17, 119}, {18, 101}, {19, 114}, {20, 116}, {21, 121},
    {22, 117}, {23, 105}, {24, 111}, {25, 112}, {26, 91}, {27, 93}, {28, 13}, {29, 306}, {30, 97}, {31, 115},
    {32, 100}, {33, 102}, {34, 103}, {35, 104}, {36, 106}, {37, 107}, {38, 108}, {39, 59}, {40, 39}, {41, 96},
    {42, 304}, {43, 92}, {44, 122}, {45, 120}, {46, 99}, {47, 118}, {48, 98}, {49, 110}, {50, 109}, {51, 44},
    {52, 46}, {53, 47}, {54, 303}, {55, 268}, {56, 308}, {57, 32}, {58, 301}, {59, 282}, {60, 283}, {61, 284},
    {62, 285}, {63, 286}, {64, 287}, {65, 288}, {66, 289}, {67, 290}, {68, 291}, {69, 300}, {70, 302},
    {71, 263}, {72, 264}, {73, 265}, {74, 269}, {75, 260}, {76, 261}, {77, 262}, {78, 270}, {79, 257},
    {80, 258}, {81, 259}, {82, 256}, {83, 266}, {86, 60}, {87, 292}, {88, 293},
};

// The extended keys on a host with the old XFree86 keycodes...
const Entry kLegacyExtendedKeys[] = {
    {89, 278}, {90, 273}, {91, 280}, {92, 276}, {94, 275}, {95, 279}, {96, 274}, {97, 281},
    {98, 277}, {99, 127}, {100, 271}, {101, 305}, {102, 19}, {103, 316}, {104, 267}, {105, 307},
};
// ... and on one with evdev keycodes, which every current X server uses.
const Entry kEvdevExtendedKeys[] = {
    {96, 271},  {97, 305},  {98, 267},  {99, 316},  {100, 307}, {102, 278}, {103, 273}, {104, 280},
    {105, 276}, {106, 275}, {107, 279}, {108, 274}, {109, 281}, {110, 277}, {111, 127}, {119, 19},
};
constexpr int EVDEV_HOME_KEYCODE = 110;

const char* KeyName(uint32_t sdl_key) {
    const char* name = sdl_key < MAPPER_KEYS ? SDL_GetKeyName(static_cast<SDLKey>(sdl_key)) : nullptr;
    return name ? name : "unknown key";
}

// The host key code written for a bind on key index index.
int HostKeyCode(uint32_t index) {
    if (!MAPPER_UseScanCodes) return static_cast<int>(index);
    return index < MAPPER_SCAN_ENTRIES ? MAPPER_ScanCodeTable[index] : 0;
}

}  // namespace

int MAPPER_ProbeDisplayHomeKeycode() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWMInfo(&info) != 1 || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display) return 0;
    if (info.info.x11.lock_func) info.info.x11.lock_func();
    const int code = XKeysymToKeycode(info.info.x11.display, XK_Home);
    if (info.info.x11.unlock_func) info.info.x11.unlock_func();
    return code;
}

void MAPPER_SetupScanCodes(bool use_scan_codes) {
    std::memset(MAPPER_ScanCodeTable, 0, sizeof(MAPPER_ScanCodeTable));
    std::memset(MAPPER_ScanCodeReverse, 0, sizeof(MAPPER_ScanCodeReverse));
    for (const Entry& e : kCommonKeys) MAPPER_ScanCodeTable[e.index] = e.sdl_key;
    MAPPER_UseScanCodes = use_scan_codes;
    if (!use_scan_codes) return;
    const bool evdev = MAPPER_HomeKeycodeProbe && MAPPER_HomeKeycodeProbe() == EVDEV_HOME_KEYCODE;
    for (const Entry& e : evdev ? kEvdevExtendedKeys : kLegacyExtendedKeys) MAPPER_ScanCodeTable[e.index] = e.sdl_key;
    for (unsigned i = 0; i < MAPPER_SCAN_ENTRIES; ++i) {
        const int32_t key = MAPPER_ScanCodeTable[i];
        if (key >= 0 && key < static_cast<int32_t>(MAPPER_KEYS)) MAPPER_ScanCodeReverse[key] = static_cast<uint8_t>(i);
    }
}

int MAPPER_KeyIndex(const SDL_keysym& keysym) {
    // Read as a number: a symbol past SDL's range is no value of its enumeration.
    std::underlying_type_t<SDLKey> raw;
    std::memcpy(&raw, &keysym.sym, sizeof(raw));
    const unsigned sym = static_cast<unsigned>(raw);
    if (!MAPPER_UseScanCodes) return sym < MAPPER_KEYS ? static_cast<int>(sym) : -1;
    const unsigned code = keysym.scancode;
    if (code != 0) return code >= 8 ? static_cast<int>(code - 8) : -1;   // host codes start at 8
    // No scan code: the key's symbol through the reverse table; a symbol past SDL's range is no key.
    return sym < MAPPER_KEYS ? MAPPER_ScanCodeReverse[sym] : -1;
}

// ---- the keyboard group ---------------------------------------------------------------------

CKeyBind* CKeyBindGroup::CreateKeyBind(uint32_t index) {
    if (index >= MAPPER_KEYS) return nullptr;
    return new CKeyBind(&lists[index], index);
}

CBind* CKeyBindGroup::ParseBind(char*& cursor) {
    if (strncasecmp(cursor, "key", 3) != 0) return nullptr;
    char* at = cursor;
    NextWord(&at);
    const int64_t n = DecimalToInt(NextWord(&at));
    int64_t index;
    if (MAPPER_UseScanCodes) {
        index = (n >= 0 && n < MAPPER_KEYS) ? MAPPER_ScanCodeReverse[n] : 0;
    } else {
        if (n < 0 || n >= MAPPER_KEYS) return nullptr;
        index = n;
    }
    cursor = at;
    return CreateKeyBind(static_cast<uint32_t>(index));
}

CBind* CKeyBindGroup::BindFromEvent(const SDL_Event& event) {
    if (event.type != SDL_KEYDOWN) return nullptr;
    const int index = MAPPER_KeyIndex(event.key.keysym);
    return index < 0 ? nullptr : CreateKeyBind(static_cast<uint32_t>(index));
}

bool CKeyBindGroup::CheckEvent(const SDL_Event& event) {
    if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return false;
    const int index = MAPPER_KeyIndex(event.key.keysym);
    if (index < 0) return false;
    if (event.type == SDL_KEYDOWN) MAPPER_ActivateBinds(lists[index], MAPPER_FULL_VALUE, true);
    else MAPPER_DeactivateBinds(lists[index], true);
    return false;
}

void CKeyBind::ConfigToken(char* buffer, size_t size) const { std::snprintf(buffer, size, "key %d", HostKeyCode(key)); }

void CKeyBind::DisplayText(char* buffer, size_t size) const {
    std::snprintf(buffer, size, "Key %s", KeyName(static_cast<uint32_t>(HostKeyCode(key))));
}
