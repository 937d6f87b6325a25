#include "frontend/mapper_support.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "processor/cpu.h"

FakeJoysticks fake_joysticks;

namespace {

int g_home_keycode = EVDEV_HOME;

FakeStick* Stick(void* p) { return static_cast<FakeStick*>(p); }

const MAPPER_JoystickApi kFakeApi = {
    [] { return static_cast<int>(fake_joysticks.sticks.size()); },
    [](int index) -> void* {
        if (index < 0 || index >= static_cast<int>(fake_joysticks.sticks.size())) return nullptr;
        FakeStick& s = fake_joysticks.sticks[index];
        if (!s.opens) return nullptr;
        ++s.open_count;
        return &s;
    },
    [](void* p) { ++Stick(p)->close_count; },
    [](int index) -> const char* {
        if (index < 0 || index >= static_cast<int>(fake_joysticks.sticks.size())) return nullptr;
        return fake_joysticks.sticks[index].name;
    },
    [](void* p) { return Stick(p)->axes; },
    [](void* p) { return Stick(p)->buttons; },
    [](void* p) { return Stick(p)->hats; },
    [](void* p, int a) { return (a >= 0 && a < 8) ? Stick(p)->axis[a] : int16_t(0); },
    [](void* p, int b) { return (b >= 0 && b < 40) ? Stick(p)->button[b] : uint8_t(0); },
    [](void* p, int h) { return (h >= 0 && h < 4) ? Stick(p)->hat[h] : uint8_t(0); },
    [](bool on) { fake_joysticks.event_states.push_back(on); },
};

constexpr int32_t CYCLES_PER_MS = 100000;

void Advance(double ms) {
    const double target = PIC_CurrentMs() + ms;
    for (;;) {
        const int64_t need = static_cast<int64_t>(std::ceil((target - PIC_CurrentMs()) * CYCLES_PER_MS - 1e-6));
        if (need <= 0) return;
        if (cycles_left_slice <= 0) {
            if (!PIC_ServiceQueue()) PIC_AdvanceTick();
            continue;
        }
        cycles_left_slice -= static_cast<int32_t>(need < cycles_left_slice ? need : cycles_left_slice);
    }
}

}  // namespace

void UseFakeJoysticks(std::vector<FakeStick> sticks) {
    fake_joysticks.sticks = std::move(sticks);
    fake_joysticks.event_states.clear();
    MAPPER_Joysticks = kFakeApi;
}

void MapperTest::BuildMapper(const std::string& config_text, int home_keycode, std::vector<FakeStick> sticks,
                             void (*before_setup)()) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 0);
    front_end_record.Reset();
    GFX_StartSdl();
    machine_ = std::make_unique<MachineBuilder>();
    g_home_keycode = home_keycode;
    if (home_keycode != ASK_THE_DISPLAY) MAPPER_HomeKeycodeProbe = [] { return g_home_keycode; };
    UseFakeJoysticks(std::move(sticks));
    machine_->DefineSections();
    if (!config_text.empty()) machine_->ApplyText(config_text);
    machine_->InitSections(FrontEnd::Host);
    front_end_record.forward_to_mapper = true;
    if (before_setup) before_setup();
    MAPPER_Setup();
    // Emulated time is stepped by hand, as if a core spent the cycles.
    cycles_per_ms = CYCLES_PER_MS;
    cycles_banked = CYCLES_PER_MS;
    cycles_left_slice = 0;
}

void MapperTest::TearDown() {
    MAPPER_ResetProcessState();   // while the fake joysticks its groups hold still exist
    FrontEndTest::TearDown();
}

CEvent* FindEvent(const char* name) {
    for (CEvent* e : MAPPER_Events)
        if (std::string(e->name) == name) return e;
    return nullptr;
}

std::multiset<std::pair<std::string, std::string>> AllBinds() {
    std::multiset<std::pair<std::string, std::string>> out;
    for (const CEvent* e : MAPPER_Events)
        for (const CBind* b : e->bindlist) {
            char token[MAPPER_TEXT_SIZE];
            b->ConfigToken(token, sizeof(token));
            std::string t = token;
            t += " mods=" + std::to_string(b->mods) + " flags=" + std::to_string(b->flags);
            out.emplace(e->name, t);
        }
    return out;
}

SDL_Event HostKey(bool down, int sym, uint8_t scancode) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    // Any number, also one past SDL's range (which is no value of its enumeration).
    const std::underlying_type_t<SDLKey> raw = static_cast<std::underlying_type_t<SDLKey>>(sym);
    std::memcpy(&e.key.keysym.sym, &raw, sizeof(raw));
    e.key.keysym.scancode = scancode;
    return e;
}

SDL_Event ClickAt(uint16_t x, uint16_t y) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    return e;
}

std::vector<uint8_t> DrainKeyboard(double max_ms) {
    std::vector<uint8_t> bytes;
    double idle = 0;
    while (idle < 1.0 && max_ms > 0) {
        Advance(0.05);
        max_ms -= 0.05;
        if (IO_ReadByte(0x64) & 1) {
            bytes.push_back(static_cast<uint8_t>(IO_ReadByte(0x60)));
            idle = 0;
        } else {
            idle += 0.05;
        }
    }
    return bytes;
}
