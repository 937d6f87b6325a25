// The front end's set-up from the "sdl" section, the start-up picture and the window title.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/frontend_support.h"
#include "frontend/gfx.h"
#include "doskernel/dos_execute.h"
#include "processor/cpu.h"

namespace {

// The start-up picture's run-length format, decoded here from its description.
std::vector<uint8_t> ReferenceDecode(const uint8_t* s, size_t n, size_t limit) {
    // A control byte from 0x81 up repeats the next pixel c - 0x80 times, one up to 0x7f announces
    // c literal pixels, and 0x80 is skipped with the three bytes after it. So 0x83, 1, 2, 3 gives
    // nine bytes, and 0x02 with six more bytes gives another six. Pixels are added whole, so the
    // limit is exact only when it is a multiple of three.
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n && out.size() < limit) {
        const unsigned c = s[i];
        if (c >= 0x81) {
            // A run needs its control byte and one full pixel; without them it adds nothing.
            if (i + 4 > n) break;
            for (unsigned k = 0; k < c - 0x80 && out.size() < limit; ++k) out.insert(out.end(), s + i + 1, s + i + 4);
            i += 4;
        } else if (c <= 0x7f) {
            // All the literals must be there, not just the first ones: 0x04 with four bytes left
            // adds nothing, though one pixel is complete.
            if (i + 1 + 3 * c > n) break;
            for (unsigned k = 0; k < c && out.size() < limit; ++k) out.insert(out.end(), s + i + 1 + 3 * k, s + i + 4 + 3 * k);
            i += 1 + 3 * c;
        } else {
            // This may step past n, which the loop condition catches.
            i += 4;
        }
    }
    return out;
}

class GfxTest : public FrontEndTest {
protected:
    // Both globals outlive the machine and feed the title, so they are put back for the next test.
    void TearDown() override {
        DOS_RunningProgramName = "";
        cycles_autoadjust = false;
        FrontEndTest::TearDown();
    }
};

TEST_F(GfxTest, SettingsReachTheStateRecord) {
    struct Case {
        const char* lines;
        bool fixed;
        uint16_t full_w, full_h, window_w, window_h;
    };
    // Full-screen size starts at 1024 x 768 and the window's at 0 x 0, meaning none given. A part
    // that is missing keeps its default: "800x" changes the width alone, while a window size
    // without an "x" changes nothing. Upper-case "X" and "Original" count like lower case.
    const Case cases[] = {
        {"", false, 1024, 768, 0, 0},
        {"fullresolution=1280X1024", true, 1280, 1024, 0, 0},
        {"fullresolution=fixed", true, 1024, 768, 0, 0},
        {"fullresolution=800x", true, 800, 768, 0, 0},
        {"fullresolution=Original", false, 1024, 768, 0, 0},
        {"windowresolution=800x600", false, 1024, 768, 800, 600},
        {"windowresolution=original", false, 1024, 768, 0, 0},
        {"windowresolution=", false, 1024, 768, 0, 0},
        {"windowresolution=1024", false, 1024, 768, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Build(std::string("[sdl]\n") + c.lines + "\n");
        EXPECT_EQ(host_screen.full.fixed, c.fixed);
        EXPECT_EQ(host_screen.full.width, c.full_w);
        EXPECT_EQ(host_screen.full.height, c.full_h);
        EXPECT_EQ(host_screen.window.width, c.window_w);
        EXPECT_EQ(host_screen.window.height, c.window_h);
        // Called by hand so that SDL and the machine are gone before the next Build starts them
        // again.
        TearDown();
    }
    Build("[sdl]\noutput=overlay\nautolock=false\nsensitivity=250\nfulldouble=true\n");
    EXPECT_EQ(host_screen.outputWanted, GFX_OutputKind::Overlay);
    EXPECT_FALSE(host_screen.mouse.autolock);
    EXPECT_EQ(host_screen.mouse.sensitivity, 250u);
    EXPECT_TRUE(host_screen.fullDouble);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE) << "no autolock: the host cursor is hidden";
    TearDown();
    // A build with no settings after one that changed them shows that the defaults are written
    // anew into host_screen, which outlives both machines.
    Build();
    EXPECT_EQ(host_screen.outputWanted, GFX_OutputKind::Surface);
    EXPECT_TRUE(host_screen.mouse.autolock);
    EXPECT_EQ(host_screen.mouse.sensitivity, 100u);
    // The first window: 640 x 400 at the desktop's depth, captioned.
    ASSERT_NE(host_screen.screen, nullptr);
    EXPECT_EQ(host_screen.screen->w, 640);
    EXPECT_EQ(host_screen.screen->h, 400);
    EXPECT_EQ(host_screen.desktopBpp, host_screen.screen->format->BitsPerPixel);
    // Captioned "Velmor", which the CPU module's title has replaced by now.
    char* title = nullptr;
    char* icon = nullptr;
    SDL_WM_GetCaption(&title, &icon);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // cycle figures open.
    EXPECT_EQ(std::string(title).rfind("Velmor 0.74, Cpu speed: ", 0), 0u) << title;
    EXPECT_STREQ(icon, "0.74");
    EXPECT_FALSE(host_screen.active) << "no output until the render stage opens one";
}

TEST_F(GfxTest, PriorityLevels) {
    if (getuid() != 0) GTEST_SKIP() << "the focused level is applied at once only as root";
    struct Case {
        const char* value;
        int32_t focus, unfocus;
        int nice;   // of this process after set-up
    };
    // Set-up applies the focused level, so "higher,normal" ends at nice -4 although the other
    // level is 3. The system limits nice 20 to 19, hence the 19 for level 0.
    const Case cases[] = {
        {"higher,normal", 4, 3, -4},
        {"pause,lowest", 0, 1, 19},   // "pause" is no focused level: it stays 0, nice 20
        {"lower,pause", 2, 0, 7},
        {"highest,highest", 5, 5, -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Build(std::string("[sdl]\npriority=") + c.value + "\n");
        EXPECT_EQ(host_screen.priority.focus, c.focus);
        EXPECT_EQ(host_screen.priority.unfocus, c.unfocus);
        // No expected value is -1, which getpriority also returns on failure, so a failed call
        // cannot pass.
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), c.nice);
        TearDown();
    }
}

TEST_F(GfxTest, TitleShowsCyclesFrameskipAndABoundedProgramName) {
    Build();
    cycles_autoadjust = false;
    DOS_RunningProgramName = "EDIT";
    // The cycles are right-aligned in eight columns, the frameskip in two and the program name in
    // eight.
    GFX_RefreshTitle(3000, 0, false);
    EXPECT_EQ(Caption(), "Velmor 0.74, Cpu speed:     3000 cycles, Frameskip  0, Program:     EDIT");
    // -1 keeps the figures; the guest's name never widens the title.
    DOS_RunningProgramName = "AVERYLONGPROGRAMNAME";
    // The cycles stay 3000 while the frameskip becomes 7, and the name is cut to its first eight
    // letters.
    GFX_RefreshTitle(-1, 7, true);
    EXPECT_EQ(Caption(), "Velmor 0.74, Cpu speed:     3000 cycles, Frameskip  7, Program: AVERYLON PAUSED");
    cycles_autoadjust = true;
    DOS_RunningProgramName = "";
    // With automatic cycles the figure is a percentage. An empty name still fills its eight
    // columns with blanks.
    GFX_RefreshTitle(90, -1, false);
    EXPECT_EQ(Caption(), "Velmor 0.74, Cpu speed: max  90% cycles, Frameskip  7, Program:         ");
    char* icon = nullptr;
    SDL_WM_GetCaption(nullptr, &icon);
    EXPECT_STREQ(icon, "0.74");
}

TEST_F(GfxTest, StartupPictureDecodes) {
    // The shipped picture covers the whole 640 x 400 screen and is not blank.
    std::vector<uint8_t> out(GFX_PICTURE_BYTES + 16, 0xee);
    // The buffer has 16 bytes more than the decoder is told of, filled with 0xee to show an
    // overrun.
    EXPECT_EQ(GFX_DecodePicture(GFX_StartupPicture, GFX_StartupPictureSize, out.data(), GFX_PICTURE_BYTES),
              GFX_PICTURE_BYTES);
    EXPECT_EQ(out[GFX_PICTURE_BYTES], 0xee) << "nothing written past the picture";
    const std::vector<uint8_t> ref = ReferenceDecode(GFX_StartupPicture, GFX_StartupPictureSize, GFX_PICTURE_BYTES);
    // Must stop the test on a mismatch, as std::equal below reads as many bytes from out as ref
    // holds.
    ASSERT_EQ(ref.size(), GFX_PICTURE_BYTES);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), out.begin()));
    size_t distinct = 0;
    // Counts the places where a pixel differs from the one before it, not the number of colours; a
    // blank picture would give 0.
    for (size_t i = 3; i < GFX_PICTURE_BYTES; i += 3) distinct += std::memcmp(&out[i], &out[i - 3], 3) != 0;
    EXPECT_GT(distinct, 1000u);

    // Streams that end early, overshoot the picture or hold odd control bytes.
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        size_t limit;
    };
    // The limits that cut output are multiples of three, as ReferenceDecode needs: 0xff asks for
    // 127 pixels and 30 bytes take ten, five literals against 6 bytes leave two. Both streams cut
    // inside an item keep just the 3 bytes before it.
    const Case cases[] = {
        {"a run and literals", {0x83, 1, 2, 3, 0x02, 4, 5, 6, 7, 8, 9}, 64},
        {"an empty literal", {0x00, 0x81, 9, 9, 9}, 64},
        {"a run cut by the end of the picture", {0xff, 1, 2, 3}, 30},
        {"literals cut by the end of the picture", {0x05, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5}, 6},
        {"a stream cut inside a run", {0x81, 1, 2, 3, 0x85, 1}, 64},
        {"a stream cut inside literals", {0x01, 7, 7, 7, 0x04, 1, 2, 3, 4}, 64},
        {"a 0x80 control byte produces nothing", {0x80, 1, 2, 3, 0x81, 4, 5, 6}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> want = ReferenceDecode(c.stream.data(), c.stream.size(), c.limit);
        std::vector<uint8_t> got(c.limit + 8, 0xee);
        const size_t n = GFX_DecodePicture(c.stream.data(), c.stream.size(), got.data(), c.limit);
        ASSERT_EQ(n, want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        // Starts at n rather than at the limit, so a short stream must also leave the unused part
        // of the picture alone.
        for (size_t i = n; i < got.size(); ++i) ASSERT_EQ(got[i], 0xee) << i;
    }
}

// Set up without Build, because the events must be queued after SDL starts and before the machine
// shows the picture.
TEST_F(GfxTest, QuitDuringTheStartupPictureEndsOnlyThePicture) {
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "5000", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    front_end_record.Reset();
    GFX_StartSdl();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    PushEvent(quit);
    PushEvent(KeyEvent(true, SDLK_a));
    const auto start = std::chrono::steady_clock::now();
    machine_ = MACHINE_Build("", FrontEnd::Host);
    // Build leaves an existing value alone, so 5000 left here would slow the later tests.
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 1);
    // Half the picture's 5000 ms: passing means that the quit request cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    SDL_Event e;
    while (SDL_PollEvent(&e)) EXPECT_NE(e.type, SDL_QUIT) << "the quit request was consumed";
    // The screen is left black.
    EXPECT_GE(front_end_record.flips, 1);
    // Counts bytes that are not zero, row by row through the pitch; padding at the end of a row is
    // left out.
    const SDL_Surface* s = host_screen.screen;
    const auto* p = static_cast<const uint8_t*>(s->pixels);
    size_t lit = 0;
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w * s->format->BytesPerPixel; ++x) lit += p[y * s->pitch + x] != 0;
    EXPECT_EQ(lit, 0u);
}

TEST_F(GfxTest, StartupPictureLastsItsTime) {
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "300", 1);
    const auto start = std::chrono::steady_clock::now();
    Build();
    const auto took = std::chrono::steady_clock::now() - start;
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 1);
    // Only a lower bound is possible, since the time also covers starting SDL and building the
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // Opaque once, then a flip for each step of the fade, then black.
    EXPECT_GE(front_end_record.flips, 3);
}

TEST_F(GfxTest, TeardownStopsTheRenderStage) {
    // Static, because the callback captures nothing and can reach only such variables. Clearing it
    // keeps a repeated run independent.
    static std::vector<unsigned> codes;
    codes.clear();
    Build();
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out8 | GFX_SoftSurface, [](unsigned code) { codes.push_back(code); }, 1, 1),
              0u);
    // Captures the mouse so that the check below can tell that the machine's end released it.
    GFX_ToggleMouseCapture();
    // Only the machine is destroyed, not SDL, so what its end did can be read from host_screen.
    // TearDown then does the rest.
    machine_.reset();
    // The whole list is compared: one shutdown call and no other code before or after it.
    EXPECT_EQ(codes, std::vector<unsigned>{GFX_CallBackShutdown});
    EXPECT_FALSE(host_screen.mouse.captured);
    EXPECT_FALSE(host_screen.active);
}

}  // namespace
