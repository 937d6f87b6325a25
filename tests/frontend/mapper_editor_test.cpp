// The mapper's screen under SDL's dummy driver: clicks (button releases at button coordinates),
// binds added from host events, flags, Next, Del, Save and Exit, and the 640 x 480 x 8 picture
// checked pixel by pixel against frames and ROM-font glyphs placed where the layout puts them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chipset/keyboard.h"
#include "frontend/mapper_support.h"
#include "machine/config_support.h"
#include "video/bios/fonts.h"

namespace {

constexpr uint8_t BLACK = 0, WHITE = 1, RED = 2, GREEN = 4;

class MapperEditorTest : public MapperTest {
protected:
    void SetUp() override {
        BuildMapper("[sdl]\nmapperfile=" + dir_.File("mapper.map") + "\n[joystick]\njoysticktype=" + JoystickType() +
                    "\n");
    }
    virtual const char* JoystickType() const { return "none"; }
    void TearDown() override {
        if (surface_) SDL_FreeSurface(surface_);
        MAPPER_Editor.surface = nullptr;
        MapperTest::TearDown();
    }
    // Runs the editor over the queued events; the last one should leave it.
    void Run(std::vector<SDL_Event> events) {
        for (const SDL_Event& e : events) PushEvent(e);
        MAPPER_RunEditor();
    }
    // Paints the current state into a surface of the test's own.
    void Paint() {
        if (!surface_) surface_ = SDL_CreateRGBSurface(SDL_SWSURFACE, 640, 480, 8, 0, 0, 0, 0);
        MAPPER_Editor.surface = surface_;
        MAPPER_EditorPaint();
    }
    void Handle(std::vector<SDL_Event> events) {
        for (const SDL_Event& e : events) PushEvent(e);
        MAPPER_EditorHandleEvents();
    }
    uint8_t At(int x, int y) const { return static_cast<uint8_t*>(surface_->pixels)[y * surface_->pitch + x]; }

    // Opaque 8 x 14 cells of the ROM font.
    void ExpectText(int x, int y, const std::string& text, uint8_t colour) {
        size_t bad = 0;
        for (size_t i = 0; i < text.size() && x + 8 * static_cast<int>(i) < 640; ++i) {
            const uint8_t* glyph = &INT10_Font8x14[static_cast<uint8_t>(text[i]) * 14];
            for (int r = 0; r < 14; ++r)
                for (int b = 0; b < 8; ++b) {
                    const int px = x + 8 * static_cast<int>(i) + b;
                    if (px >= 640) continue;
                    bad += At(px, y + r) != ((glyph[r] & (0x80 >> b)) ? colour : BLACK);
                }
        }
        EXPECT_EQ(bad, 0u) << "text \"" << text << "\" at " << x << "," << y;
    }
    void ExpectFrame(int x, int y, int w, int h, uint8_t colour) {
        size_t bad = 0;
        for (int i = 0; i < w; ++i) bad += (At(x + i, y) != colour) + (At(x + i, y + h - 1) != colour);
        for (int j = 1; j < h - 1; ++j) bad += (At(x, y + j) != colour) + (At(x + w - 1, y + j) != colour);
        EXPECT_EQ(bad, 0u) << "frame at " << x << "," << y;
    }
    void ExpectBlack(int x, int y, int w, int h) {
        size_t lit = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) lit += At(x + i, y + j) != BLACK;
        EXPECT_EQ(lit, 0u) << "area at " << x << "," << y;
    }
    static std::vector<std::string> Tokens(const char* event) {
        std::vector<std::string> out;
        for (const CBind* b : FindEvent(event)->bindlist) {
            char t[MAPPER_TEXT_SIZE];
            b->ConfigToken(t, sizeof(t));
            out.push_back(t + std::string(b->mods ? " m" + std::to_string(b->mods) : "") +
                          (b->flags & MAPPER_BIND_HOLD ? " hold" : ""));
        }
        return out;
    }

    ScratchDir dir_;
    SDL_Surface* surface_ = nullptr;
};

// Button centres, from the layout.
const SDL_Event kEsc = ClickAt(10, 15), kF1 = ClickAt(66, 15), kAdd = ClickAt(255, 385), kDel = ClickAt(305, 385),
                kNext = ClickAt(255, 405), kSave = ClickAt(405, 455), kExit = ClickAt(455, 455),
                kMod1 = ClickAt(25, 415), kHold = ClickAt(105, 415), kMod2 = ClickAt(25, 437);

TEST_F(MapperEditorTest, AddABindFromAKeyAndFlagIt) {
    SDL_Event motion = MotionEvent(5, 5, 1, 1);
    SDL_Event release = HostKey(false, 'x', 53);
    Run({kEsc, kAdd, motion, release, HostKey(true, 'x', 53), kMod1, kHold, kExit});
    EXPECT_EQ(Tokens("key_esc"), (std::vector<std::string>{"key 120 m1 hold", "key 27"}));
    EXPECT_TRUE(MAPPER_Editor.exit);
    ASSERT_FALSE(front_end_record.modes.empty());
    const VideoModeRequest& editor_mode = front_end_record.modes[front_end_record.modes.size() - 2];
    EXPECT_EQ(editor_mode.width, 640);
    EXPECT_EQ(editor_mode.height, 480);
    EXPECT_EQ(editor_mode.bpp, 8);
    EXPECT_EQ(fake_joysticks.event_states, (std::vector<bool>{true, false}));
    EXPECT_GT(front_end_record.flips, 0);
}

TEST_F(MapperEditorTest, EscapeIsBoundTooAndAQuitEndsOnlyTheEditor) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    Run({kF1, kAdd, HostKey(true, 27, 9), quit});
    EXPECT_EQ(Tokens("key_f1"), (std::vector<std::string>{"key 27", "key 282"}));
    // A new session starts with nothing selected.
    Run({kAdd, HostKey(true, 'q', 24), kExit});
    EXPECT_EQ(MAPPER_Editor.aevent, nullptr);
    EXPECT_EQ(Tokens("key_f1").size(), 2u);
}

TEST_F(MapperEditorTest, NextAndDel) {
    Run({kEsc, kAdd, HostKey(true, 'x', 53), kAdd, HostKey(true, 'y', 29), kExit});
    ASSERT_EQ(Tokens("key_esc"), (std::vector<std::string>{"key 121", "key 120", "key 27"}));
    Handle({kEsc});
    CEvent* esc = FindEvent("key_esc");
    EXPECT_EQ(MAPPER_Editor.abind, esc->bindlist.front());
    Handle({kNext, kNext});
    EXPECT_EQ(MAPPER_Editor.abind, esc->bindlist.back());
    Handle({kNext});   // wraps to the front
    EXPECT_EQ(MAPPER_Editor.abind, esc->bindlist.front());
    Handle({kNext, kDel});   // the middle one goes; the next is selected
    EXPECT_EQ(Tokens("key_esc"), (std::vector<std::string>{"key 121", "key 27"}));
    EXPECT_EQ(MAPPER_Editor.abind, esc->bindlist.back());
    Handle({kDel});          // the last goes; the selection wraps to the front
    EXPECT_EQ(MAPPER_Editor.abind, esc->bindlist.front());
    Handle({kDel});
    EXPECT_TRUE(esc->bindlist.empty());
    EXPECT_EQ(MAPPER_Editor.abind, nullptr);
    EXPECT_FALSE(MAPPER_Editor.bind_buttons[2]->enabled);
    // Deleted binds are gone from the key's input too: the key no longer reaches the machine.
    front_end_record.keys.clear();
    GFX_PumpEvents();
    PushEvent(HostKey(true, 27, 9));
    GFX_PumpEvents();
    EXPECT_TRUE(front_end_record.keys.empty());
}

TEST_F(MapperEditorTest, SaveWritesTheFile) {
    Run({kEsc, kAdd, HostKey(true, 'x', 53), kSave, kExit});
    EXPECT_STREQ(MAPPER_Editor.action_caption->caption, "Mapper file saved.");
    std::ifstream in(dir_.File("mapper.map"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\nkey_esc \"key 120\" \"key 27\" \n"), std::string::npos);
}

TEST_F(MapperEditorTest, PictureWithNothingSelected) {
    MAPPER_SetActiveEvent(nullptr);
    Paint();
    ExpectFrame(5, 10, 28, 20, WHITE);
    ExpectText(7, 12, "ESC", WHITE);
    ExpectFrame(145, 110, 168, 20, WHITE);
    ExpectText(147, 112, "SPACE", WHITE);
    ExpectFrame(397, 50, 56, 40, WHITE);
    ExpectText(399, 52, "ENTER", WHITE);
    ExpectText(539, 112, "\x1a", WHITE);            // right arrow
    ExpectText(7, 32, "`~", WHITE);
    ExpectFrame(5, 290, 50, 20, WHITE);
    ExpectText(7, 292, "Mod1", WHITE);
    ExpectFrame(257, 230, 84, 20, WHITE);
    ExpectText(259, 232, "ShutDown", WHITE);
    ExpectFrame(285, 150, 84, 20, WHITE);
    ExpectText(287, 152, "Disabled", WHITE);
    ExpectText(182, 332, "Select an event to change.", WHITE);
    ExpectText(2, 352, "EVENT:none", WHITE);
    ExpectFrame(400, 450, 50, 20, WHITE);
    ExpectText(402, 452, "Save", WHITE);
    // Disabled: the bind caption, Add, Del, Next and the check buttons are not drawn.
    ExpectBlack(0, 366, 640, 14);
    ExpectBlack(250, 380, 100, 40);
    ExpectBlack(20, 410, 140, 64);
    // Nothing outside the buttons and captions.
    ExpectBlack(0, 0, 5, 350);
    ExpectBlack(117, 150, 140, 80);
    ExpectBlack(600, 0, 40, 330);
}

TEST_F(MapperEditorTest, PictureOfASelectedEventAndBind) {
    Handle({kEsc, kMod2, kHold});
    Paint();
    ExpectFrame(5, 10, 28, 20, GREEN);
    ExpectText(7, 12, "ESC", GREEN);
    ExpectText(2, 352, "EVENT:key_esc", WHITE);
    ExpectText(2, 367, "BIND:Key escape", WHITE);
    ExpectText(182, 332, "Select a different event or hit the Add/Del/Next buttons.", WHITE);
    // The check boxes of mod2 and hold show a 16 x 16 square 42 pixels in; mod1 has none.
    for (const auto& [x, y, set] : {std::tuple{20, 410, false}, {20, 432, true}, {100, 410, true}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        ExpectFrame(x, y, 60, 20, WHITE);
        size_t lit = 0;
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i) lit += At(x + 42 + i, y + 2 + j) == WHITE;
        EXPECT_EQ(lit, set ? 256u : 0u);
    }
    ExpectFrame(250, 380, 50, 20, WHITE);   // Add, Del, Next drawn
    ExpectFrame(300, 380, 50, 20, WHITE);
    ExpectFrame(250, 400, 50, 20, WHITE);
    // Adding: the red prompt, the bind controls gone.
    Handle({kAdd});
    Paint();
    ExpectText(182, 332, "Press a key/joystick button or move the joystick.", RED);
    ExpectBlack(0, 366, 640, 14);
    ExpectBlack(20, 410, 140, 64);
    // Selecting another event gives the first its white back.
    Handle({kF1});
    Paint();
    ExpectFrame(5, 10, 28, 20, WHITE);
    ExpectFrame(61, 10, 28, 20, GREEN);
}

// A whole screen against a golden bitmap (runs of palette indices, checked by eye once).
std::vector<uint8_t> ReadGolden(const std::string& name, int& width, int& height) {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/frontend/golden/" + name);
    std::string line;
    while (std::getline(in, line) && !line.empty() && line[0] == '#') {
    }
    std::istringstream size(line);
    size >> width >> height;
    std::vector<uint8_t> pixels;
    std::string run;
    while (in >> run) {
        const size_t colon = run.find(':');
        if (colon == std::string::npos) return {};
        pixels.insert(pixels.end(), std::stoul(run.substr(colon + 1)), static_cast<uint8_t>(std::stoul(run.substr(0, colon))));
    }
    return pixels;
}

class MapperEditorChTest : public MapperEditorTest {
protected:
    const char* JoystickType() const override { return "ch"; }
};

TEST_F(MapperEditorChTest, WholeScreenMatchesTheGoldenBitmap) {
    Handle({kEsc, kMod2});
    Paint();
    int width = 0, height = 0;
    const std::vector<uint8_t> want = ReadGolden("mapper_screen_ch_esc_mod2.txt", width, height);
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    ASSERT_EQ(want.size(), 640u * 480u);
    size_t bad = 0;
    std::string first;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const uint8_t w = want[static_cast<size_t>(y) * 640 + x];
            if (At(x, y) != w && !bad++)
                first = '(' + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(At(x, y)) +
                        " not " + std::to_string(w);
        }
    EXPECT_EQ(bad, 0u) << first;
}

TEST_F(MapperEditorTest, TextIsClippedAtTheScreenEdgeAndTakesHighCodes) {
    MAPPER_SetActiveEvent(nullptr);
    std::string wide(127, '\xdb');   // full blocks, past the right edge from x 182
    MAPPER_SetActionText(wide.c_str(), WHITE);
    EXPECT_EQ(std::string(MAPPER_Editor.action_caption->caption), wide);
    Paint();
    ExpectText(182, 332, wide, WHITE);
    ExpectBlack(0, 330, 180, 20);   // nothing wrapped onto the start of the rows
    const std::string high = "\xb0\xc9\xfe";
    MAPPER_SetActionText(high.c_str(), WHITE);
    Paint();
    ExpectText(182, 332, high, WHITE);
}

}  // namespace
