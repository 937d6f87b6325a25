// Card bridge against the simulated card library: loading, cadence, claim maps, interrupt
// edges, unplug and replug.
#include "bridge/ldzelusb2.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/claims.h"
#include "bridge/fakezel/fakezel.h"
#include "bridge/zeldbg.h"
#include "bridge/zellib.h"
#include "processor/cpu_support.h"

namespace {

// Only the tests move this clock, so the wait between load attempts is checked without sleeping.
uint64_t fake_ms = 0;
uint64_t FakeClock() { return fake_ms; }

// Stands in for running guest handlers: each forwarded interrupt leaves its vector number here in
// run order, so a test can check both count and sequence.
std::vector<uint8_t> vectors_run;
void RecordVector(uint8_t vector) { vectors_run.push_back(vector); }

class Bridge : public testing::Test {
protected:
    // The table-driven tests also call this by hand at the top of each row, so it has to undo
    // whatever the previous row loaded, connected or traced.
    void SetUp() override {
        ZEL_ResetForTests();
        fz_reset();
        zeldbg = 0;
        fake_ms = 0;
        vectors_run.clear();
        ZEL_SetHostClockForTests(FakeClock);
        ZEL_SetVectorRunnerForTests(RecordVector);
    }
    void TearDown() override {
        ZEL_ResetForTests();
        zeldbg = 0;
    }
    // A failed ASSERT returns from this helper only; the calling test carries on and fails at its
    // later checks.
    static void Load() { ASSERT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL), 1); }
    // Polls until the next call that does the device work (presence check or scan).
    static void PollToDeviceWork() {
        // Polls before testing the count, so a call made at count 64 runs on to 128 instead of
        // stopping at once. The library must be loaded first: without it the count stays 0 and the
        // loop ends after one poll.
        do ZelPoll();
        while (zel_init_cnt % 64 != 0);
    }
    static int SlotsFor(uint16_t line) {
        // Counts over the whole slot table, whatever the device, so a line connected twice shows
        // up as 2.
        int n = 0;
        for (const ZelSlot& slot : Isr32) n += slot.used && slot.line == line;
        return n;
    }
    static std::string Captured() {
        // Text still in the stdio buffer has to reach the redirected descriptor before it is read
        // back. This also ends the capture, so each CaptureStdout needs exactly one call here.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Bridge, DeviceWorkEvery64thPollAndStatusEveryPollWhileALineIsConnected) {
    Load();
    fz_plug(3, ZEL_TYPE_MORLIN);
    fz_claim_line(5);
    for (int i = 0; i < 63; ++i) ZelPoll();
    EXPECT_EQ(fz_calls(FZ_GETDEVSTS), 0u);
    EXPECT_EQ(fz_calls(FZ_USLRES), 0u);
    EXPECT_EQ(usbadr, ZEL_USBADR_SEARCHING);

    ZelPoll();   // 64th: scan USB ports 0..3, then every block, page and line
    EXPECT_EQ(fz_calls(FZ_GETDEVSTS), 4u);
    // 65536 ports / 8 = 8192 blocks, pages C0h to FFh = 64, and 16 lines less 0, 1, 2, 8 and 13 =
    // 11.
    EXPECT_EQ(fz_calls(FZ_USLRES), 8192u + 64u + 11u);   // lines without a forwarder are not asked
    EXPECT_EQ(fz_calls(FZ_ENIRQDMAPOLL), 1u);
    // The first status read belongs to the same poll as the scan, once a line has been connected.
    EXPECT_EQ(fz_calls(FZ_GETIRQDMASTS), 1u);
    EXPECT_EQ(usbadr, 3u);
    EXPECT_TRUE(zel_init);
    EXPECT_EQ(usbdev1, ZEL_TYPE_MORLIN);

    fz_clear_log();
    for (int i = 0; i < 128; ++i) ZelPoll();
    EXPECT_EQ(fz_calls(FZ_GETDEVSTS), 2u);   // presence checks only, on the 128th and 192nd poll
    EXPECT_EQ(fz_calls(FZ_USLRES), 0u);
    EXPECT_EQ(fz_calls(FZ_GETIRQDMASTS), 128u);
    // After the connect, both kinds of call must name the USB port the scan found, not port 0.
    for (unsigned i = 0; i < fz_log_size(); ++i) {
        const FzCall call = fz_log_at(i);
        if (call.entry == FZ_GETDEVSTS || call.entry == FZ_GETIRQDMASTS) {
            EXPECT_EQ(call.a, 3u);
        }
    }
}

TEST_F(Bridge, NoConnectedLineMeansNoStatusReads) {
    Load();
    fz_plug(0, ZEL_TYPE_TESSALY);
    fz_claim_ports(0x300, 0x307);
    fz_claim_line(13);   // the card uses it, but the bridge may not connect it
    fz_claim_line(2);
    for (int i = 0; i < 256; ++i) ZelPoll();
    EXPECT_TRUE(zel_init);
    // The card answers to both claimed lines, yet neither enters the mask. With an empty mask,
    // interrupt polling is not even switched on.
    EXPECT_EQ(devirqdma[0], 0);
    EXPECT_EQ(fz_calls(FZ_ENIRQDMAPOLL), 0u);
    EXPECT_EQ(fz_calls(FZ_GETIRQDMASTS), 0u);
}

TEST_F(Bridge, ClaimMapsFollowTheCardAndTraceItsRuns) {
    Load();
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_ports(0x0000, 0x0007);   // block 0
    fz_claim_ports(0x0300, 0x031F);   // a run of four blocks
    fz_claim_ports(0x03F8, 0x03FF);   // a single block
    fz_claim_ports(0xFFF8, 0xFFFF);   // the last block
    fz_claim_page(0xC0);
    for (unsigned page = 0xC8; page <= 0xCB; ++page) fz_claim_page(page);
    fz_claim_page(0xFF);
    fz_claim_page(0x100);             // outside the upper memory area: never asked for

    zeldbg = 1;
    testing::internal::CaptureStdout();
    PollToDeviceWork();
    const std::string out = Captured();

    for (uint32_t block = 0; block < ZEL_PORT_BLOCKS; ++block) {
        const uint32_t port = block << 3;
        // Blocks are compared by their first port: 300h-31Fh is blocks 60h to 63h, and 3F8h is
        // block 7Fh.
        const bool claimed = port == 0 || (port >= 0x300 && port < 0x320) || port == 0x3F8 || port == 0xFFF8;
        ASSERT_EQ(io[block], claimed ? ZEL_CLAIMED : 0) << std::hex << "port " << port;
    }
    for (uint32_t page = 0; page < ZEL_PAGE_ENTRIES; ++page) {
        const bool claimed = page == 0xC0 || (page >= 0xC8 && page <= 0xCB) || page == 0xFF;
        ASSERT_EQ(memres[page], claimed ? ZEL_CLAIMED : 0) << std::hex << "page " << page;
    }
    EXPECT_TRUE(ZEL_PortClaimed(0xFFFF));
    EXPECT_TRUE(ZEL_PortClaimed(0x10000 + 0x300));   // ports wrap at 16 bits
    EXPECT_FALSE(ZEL_PortClaimed(0x2F8));
    EXPECT_TRUE(ZEL_PageClaimed(0xFFFFF));
    // 100000h >> 12 is page 100h, which the test claimed on the card but the scan does not ask
    // about.
    EXPECT_FALSE(ZEL_PageClaimed(0x100000));
    // The page number is 100C0h. If it were cut to its low bits it would land on the claimed page
    // C0h.
    EXPECT_FALSE(ZEL_PageClaimed(0x100C0000));       // beyond the map: never diverted

    EXPECT_NE(out.find("\n\n  morlin card connected on usb port - 0\n"), std::string::npos) << out;
    // A run that reaches the end of its map is expected with its start alone, fff8 and ff000,
    // while the single block inside the map prints as 3f8-3ff.
    EXPECT_NE(out.find("\n i/o ports - 0-7, 300-31f, 3f8-3ff, fff8\n memory - "
                       "c0000-c0fff, c8000-cbfff, ff000\n"),
              std::string::npos)
        << out;
}

// The guest's page was read (and linked) before the card claimed it: after the connect its
// reads come from the card, and after the unplug from memory again.
TEST_F(Bridge, ClaimsReachAPageTheGuestHadAlreadyTouched) {
    CpuMachine m;
    // C800h * 16 + 10h = C8010h, the address guest_read loads from. Memory holds 11h and the card
    // 5Ah, so the value tells which one answered.
    MEMORY_HostBase()[0xC8010] = 0x11;
    const auto guest_read = [&m] {
        m.Code({0xA0, 0x10, 0x00, 0xF4});   // mov al, [0010h]; hlt
        CPU_SetSegGeneral(SEG_DS, 0xC800);
        EXPECT_TRUE(CpuMachine::RunToHalt(2));
        return guest_regs.eax & 0xFF;
    };
    EXPECT_EQ(guest_read(), 0x11u);
    Load();
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_page(0xC8);
    fz_set_mem(0xC8010, 0x5A);
    PollToDeviceWork();
    ASSERT_TRUE(zel_init);
    EXPECT_EQ(guest_read(), 0x5Au);
    fz_unplug();
    PollToDeviceWork();
    ASSERT_FALSE(zel_init);
    // Taken before the last guest read: an unchanged count shows that the 11h came without asking
    // the card.
    const unsigned reads = fz_calls(FZ_RD8);
    EXPECT_EQ(guest_read(), 0x11u);
    EXPECT_EQ(fz_calls(FZ_RD8), reads);
    EXPECT_NE(paging_state.read_host[0xC8], 0u) << "the page is plain memory again, read inline";
}

TEST_F(Bridge, AdapterTypeNamesTheConnectTrace) {
    struct Case { uint32_t type; const char* text; };
    const Case cases[] = {
        {ZEL_TYPE_MORLIN, "\n\n  morlin card connected on usb port - 7\n"},
        {ZEL_TYPE_TESSALY, "\n\n  tessaly card connected on usb port - 7\n"},
        {5, nullptr},   // another adapter type connects without a word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Starts the row with no adapter and no library, so the connect seen below is this row's
        // own.
        SetUp();
        Load();
        fz_plug(7, c.type);
        fz_claim_ports(0x280, 0x287);
        zeldbg = 1;
        testing::internal::CaptureStdout();
        PollToDeviceWork();
        const std::string out = Captured();
        EXPECT_TRUE(zel_init);
        EXPECT_EQ(io[0x280 >> 3], ZEL_CLAIMED);
        if (c.text) {
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
        } else {
            // Rules out only the connect line; other trace text may still appear.
            EXPECT_EQ(out.find("card connected"), std::string::npos) << out;
        }
    }
}

TEST_F(Bridge, ConnectRefusesForbiddenLinesMissingForwardersAndFullSlots) {
    for (uint16_t line : {0, 1, 2, 8, 13, 16})
        EXPECT_EQ(vlConnectIrq(0, line, Irq3isr), 0) << line;
    EXPECT_EQ(vlConnectIrq(0, 5, nullptr), 0);
    EXPECT_EQ(devirqdma[0], 0);
    for (uint32_t i = 0; i < ZEL_SLOTS; ++i) ASSERT_EQ(vlConnectIrq(i % 2, 3 + i % 5, Irq5isr), 1);
    EXPECT_EQ(vlConnectIrq(0, 15, Irq15isr), 0);
    EXPECT_EQ(devirqdma[0] >> 15 & 1, 0);
}

// Interrupt edges: each step sets the line levels, then polls once.
struct EdgeCase {
    const char*          name;
    std::vector<uint16_t> levels;   // per poll: bit n = line n high
    std::vector<uint8_t>  vectors;  // vectors run, in order
};

TEST_F(Bridge, RisingEdgesRunTheLinesVectors) {
    const uint16_t l3 = 1 << 3, l4 = 1 << 4, l5 = 1 << 5, l7 = 1 << 7, l9 = 1 << 9, l15 = 1 << 15,
                   l13 = 1 << 13;
    const EdgeCase cases[] = {
        {"one rise", {l5}, {0x0D}},
        {"held high forwards once", {l5, l5, l5}, {0x0D}},
        {"fall and rise", {l5, 0, l5}, {0x0D, 0x0D}},
        {"two lines in one poll, status bit order", {l3 | l9}, {0x71, 0x0B}},
        {"second line rises while first stays high", {l7, l7 | l5}, {0x0F, 0x0D}},
        // 4 has a status bit but the card does not use it; 13 has neither a bit nor a slot.
        {"unconnected lines never run", {l4 | l13, l4 | l13 | l15}, {0x77}},
        {"falling alone runs nothing", {l5 | l7, l7, 0}, {0x0D, 0x0F}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Load();
        fz_plug(0, ZEL_TYPE_MORLIN);
        for (int line : {3, 5, 7, 9, 13, 15}) fz_claim_line(line);
        PollToDeviceWork();
        ASSERT_EQ(devirqdma[0], l3 | l5 | l7 | l9 | l15);
        for (uint16_t levels : c.levels) {
            // Sets all sixteen lines at every step, so a line missing from the step's mask falls.
            // That is how {l5, 0, l5} makes two edges.
            for (int line = 0; line < 16; ++line) fz_set_line(line, levels >> line & 1);
            ZelPoll();
        }
        EXPECT_EQ(vectors_run, c.vectors);
    }
}

TEST_F(Bridge, ForwarderTracesItsLine) {
    Load();
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_line(11);
    PollToDeviceWork();
    // Switched on after the connect, because the captured text is compared whole and must not hold
    // the connect trace.
    zeldbg = 1;
    fz_set_line(11, 1);
    testing::internal::CaptureStdout();
    ZelPoll();
    EXPECT_EQ(Captured(), "\n !!! irq 11 called !!! ");
    EXPECT_EQ(vectors_run, std::vector<uint8_t>{0x73});
}

TEST_F(Bridge, UnplugClearsEverythingAndReplugConnectsEachLineOnce) {
    Load();
    fz_plug(2, ZEL_TYPE_TESSALY);
    fz_claim_ports(0x300, 0x30F);
    fz_claim_page(0xD0);
    fz_claim_line(5);
    fz_claim_line(7);
    PollToDeviceWork();
    ASSERT_TRUE(zel_init);

    fz_unplug();
    // The helper stopped on a multiple of 64, so 63 polls end one short of the next presence
    // check.
    for (int i = 0; i < 63; ++i) ZelPoll();
    EXPECT_TRUE(zel_init);   // not noticed before the presence check
    EXPECT_TRUE(ZEL_PortClaimed(0x300));
    zeldbg = 1;
    testing::internal::CaptureStdout();
    ZelPoll();
    const std::string out = Captured();
    zeldbg = 0;
    EXPECT_EQ(out, "\n\n  tessaly card disconnected on usb port - 2\n");
    EXPECT_FALSE(zel_init);
    // The port number survives the unplug; it does not go back to the searching value.
    EXPECT_EQ(usbadr, 2u);
    EXPECT_FALSE(ZEL_PortClaimed(0x300));
    EXPECT_FALSE(ZEL_PageClaimed(0xD0000));
    EXPECT_EQ(devirqdma[2], 0);
    EXPECT_EQ(SlotsFor(5) + SlotsFor(7), 0);
    EXPECT_EQ(fz_calls(FZ_DISIRQDMAPOLL), 1u);

    // A slot left behind by a disconnect would make the counts climb past 1, and the second round
    // would show a leak that one replug might hide.
    for (int round = 0; round < 2; ++round) {   // unplug, replug, twice over
        fz_plug(2, ZEL_TYPE_TESSALY);
        PollToDeviceWork();
        ASSERT_TRUE(zel_init);
        EXPECT_EQ(SlotsFor(5), 1);
        EXPECT_EQ(SlotsFor(7), 1);
        fz_unplug();
        PollToDeviceWork();
        ASSERT_FALSE(zel_init);
    }
    fz_plug(2, ZEL_TYPE_TESSALY);
    PollToDeviceWork();
    fz_set_line(5, 1);
    ZelPoll();
    // A line held in two slots would run 0Dh twice for this single edge.
    EXPECT_EQ(vectors_run, std::vector<uint8_t>{0x0D});
}

TEST_F(Bridge, MissingLibraryIsRetriedAtMostOncePerSecond) {
    // ZelInit tries the real library path, so the test means something only where no library is
    // installed.
    if (access(ZEL_LIBRARY_PATH, F_OK) == 0) GTEST_SKIP() << "a card library is installed here";
    zeldbg = 1;
    testing::internal::CaptureStdout();
    int results = 0;
    // An attempt needs 1000 ms since the last one: 1000 - 0 qualifies, 1999 - 1000 = 999 does not,
    // 2500 - 1000 does.
    for (uint64_t ms : {0, 1, 500, 999, 1000, 1001, 1999, 2500}) {
        fake_ms = ms;
        results += ZelInit();
        EXPECT_EQ(usbadr, ZEL_USBADR_SEARCHING);
    }
    // Still at 2500 ms, so this poll makes no new attempt, and without a library it is not
    // counted.
    ZelPoll();
    const std::string out = Captured();
    EXPECT_EQ(results, 0);
    EXPECT_EQ(zel_init_cnt, 0u);
    // Attempts at 0, 1000 and 2500 ms only.
    const std::string line = "\n ??? error - unable to get /usr/lib/libzel2.so\n";
    EXPECT_EQ(out, line + line + line);
}

TEST_F(Bridge, MissingLibraryIsSilentWithoutTheTrace) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZEL_LoadStepForTests("/nonexistent/libzel2.so"), 0);
    EXPECT_EQ(Captured(), "");
    EXPECT_EQ(usbadr, ZEL_USBADR_SEARCHING);
    EXPECT_FALSE(zel_lib.ini1st);
}

TEST_F(Bridge, LibraryMissingASymbolIsClosedAndNothingIsDiverted) {
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_ports(0x300, 0x307);
    EXPECT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL_INCOMPLETE), 0);
    EXPECT_FALSE(zel_lib.ini1st);
    EXPECT_EQ(zel_lib.hinstance, nullptr);
    // RTLD_NOLOAD returns a handle only if the library is still resident, so null proves that the
    // failed load closed it.
    EXPECT_EQ(dlopen(VELMOR_FAKEZEL_INCOMPLETE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_FALSE(ZEL_PortClaimed(0x300));

    // Puts a full retry interval between the failed attempt at 0 ms and the next one.
    fake_ms = ZEL_RETRY_MS;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL), 1);
    EXPECT_EQ(Captured(), "\n ZEL Technologies - init ok\n");   // printed even without the trace
    PollToDeviceWork();
    // The plug and the claims were made before the failed load and still hold, so the later load
    // finds the same card.
    EXPECT_TRUE(ZEL_PortClaimed(0x300));
}

}  // namespace
