// Every machine kind the "machine" setting offers builds with each port at each width claimed by
// one module (but where the machine is meant to lay one device over another), and every setting
// has a help key of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "chipset/dma.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "machine/config.h"

namespace {

// Port ranges where a second module is meant to take a port over from the first.
struct Overlay {
    uint32_t first, last;
    const char* why;
};
const Overlay kOverlays[] = {
    {0xC0, 0xC7, "the Tandy sound takes these over from the dropped second DMA controller"},
};

bool MeantOverlay(uint32_t port) {
    for (const Overlay& o : kOverlays)
        if (port >= o.first && port <= o.last) return true;
    return false;
}

std::vector<std::string> UnmeantConflicts() {
    std::vector<std::string> found;
    for (const IO_PortConflict& c : IO_PortConflicts()) {
        if (MeantOverlay(c.port)) continue;
        char text[128];
        snprintf(text, sizeof(text), "port %04Xh, %u-byte %s: %s and %s", c.port, c.width, c.write ? "write" : "read",
                 c.first.c_str(), c.second.c_str());
        found.push_back(text);
    }
    return found;
}

std::vector<std::string> MachineKinds() {
    auto machine = MACHINE_Build();
    std::vector<std::string> kinds;
    for (const Property* p : machine->Settings("velmor")->Properties())
        if (p->Name() == "machine")
            for (const Value& v : p->AllowedValues()) kinds.push_back(v.ToString());
    return kinds;
}

TEST(SelfCheck, EveryMachineKindClaimsEachPortOnce) {
    const std::vector<std::string> kinds = MachineKinds();
    ASSERT_FALSE(kinds.empty());
    for (const std::string& kind : kinds) {
        auto machine = MACHINE_Build("[velmor]\nmachine=" + kind + "\n");
        ASSERT_EQ(machine->Settings("velmor")->QueryValue("machine"), kind);
        EXPECT_EQ(UnmeantConflicts(), std::vector<std::string>{}) << kind;
    }
}

TEST(SelfCheck, EverySettingHasItsOwnHelpKey) {
    auto machine = MACHINE_Build();
    std::map<std::string, std::string> owner;   // help key -> section.setting
    for (const Section* s : machine->config().sections) {
        const auto* props = dynamic_cast<const Section_prop*>(s);
        if (!props) continue;
        for (const Property* p : props->Properties()) {
            std::string key = "CONFIG_" + p->Name();
            for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string here = s->Name() + "." + p->Name();
            const auto [it, fresh] = owner.emplace(key, here);
            EXPECT_TRUE(fresh) << key << " is the help key of " << it->second << " and of " << here;
        }
    }
    EXPECT_GT(owner.size(), 20u);   // the whole schema was looked at
}

// The check itself: a module claiming a port another one holds is found; claiming a free port,
// one the owner gave up first, or its own port again is not; the later claim still wins.
uint32_t FakeRead(uint32_t, uint32_t) { return 0x5A; }
void FakeWrite(uint32_t, uint32_t, uint32_t) {}

void ClaimTimerAndFreePorts(Section*) {
    IO_SetReadProcs(0x40, FakeRead, IO_WIDTH_BYTE);          // the timer's counter 0
    IO_SetWriteProcs(0x1230, FakeWrite, IO_WIDTH_ALL, 4);    // nobody's
    IO_SetWriteProcs(0x1230, FakeWrite, IO_WIDTH_BYTE, 4);   // its own again
    DMA_DropSecondController();                              // frees C0h-DEh...
    IO_SetReadProcs(0xC8, FakeRead, IO_WIDTH_BYTE);          // ...so this takes nothing from anyone
}

TEST(SelfCheck, FindsTwoModulesOnOnePort) {
    {
        MachineBuilder machine;
        machine.DefineSections();
        machine.config().NewPropSection("intruder", ClaimTimerAndFreePorts);
        machine.InitSections(FrontEnd::Headless);
        const std::vector<IO_PortConflict>& found = IO_PortConflicts();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].port, 0x40u);
        EXPECT_EQ(found[0].width, 1u);
        EXPECT_FALSE(found[0].write);
        EXPECT_EQ(found[0].first.rfind("velmor:", 0), 0u) << found[0].first;
        EXPECT_EQ(found[0].second, "intruder:0");
        EXPECT_EQ(IO_ReadByte(0x40), 0x5A);   // noted, not refused
    }
    // A new machine starts with no claims.
    auto fresh = MACHINE_Build();
    EXPECT_TRUE(IO_PortConflicts().empty());
}

}  // namespace
