// The host event pump: mouse capture and motion, focus and pause, quit, exposure, the mapper's
// share of the events, the joystick cadence and the process priority.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frontend/frontend_support.h"
#include "frontend/gfx.h"

namespace {

std::vector<unsigned> callback_codes;
void RecordCallback(unsigned code) { callback_codes.push_back(code); }

// Pushes an event from SDL's timer thread after a delay, noting the title first.
struct DelayedPush {
    SDL_Event event;
    std::string caption_before;
    SDL_TimerID id = nullptr;
    static Uint32 Fire(Uint32, void* param) {
        auto* self = static_cast<DelayedPush*>(param);
        self->caption_before = Caption();
        SDL_PushEvent(&self->event);
        return 0;
    }
    DelayedPush(SDL_Event e, uint32_t ms) : event(e) { id = SDL_AddTimer(ms, Fire, this); }
    ~DelayedPush() { SDL_RemoveTimer(id); }
};

class EventsTest : public FrontEndTest {
protected:
    void SetUp() override {
        callback_codes.clear();
        Build();
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        front_end_record.Reset();
    }
    // The pump with the quit signal caught: the integer thrown, or -1.
    static int Pump() {
        try {
            GFX_PumpEvents();
        } catch (int code) {
            return code;
        }
        return -1;
    }
};

TEST_F(EventsTest, ClicksCaptureOrReachTheGuest) {
    struct Case {
        const char* what;
        bool autolock, guest_active, captured;
        uint8_t button;
        bool captured_after;
        std::vector<int> down, up;   // a release always reaches the guest
    };
    const Case cases[] = {
        {"autolock: the first click after a mouse reset only captures", true, true, false, SDL_BUTTON_LEFT, true, {}, {0}},
        {"autolock: captured, the click reaches the guest", true, true, true, SDL_BUTTON_LEFT, true, {0}, {0}},
        {"autolock, no guest mouse: nothing to capture for", true, false, false, SDL_BUTTON_RIGHT, false, {1}, {1}},
        {"no autolock: the middle button captures", false, true, false, SDL_BUTTON_MIDDLE, true, {}, {2}},
        {"no autolock: the middle button releases", false, true, true, SDL_BUTTON_MIDDLE, false, {}, {2}},
        {"no autolock, no guest mouse: the middle button is a button", false, false, false, SDL_BUTTON_MIDDLE, false, {2}, {2}},
        {"the wheel is ignored", false, false, false, SDL_BUTTON_WHEELUP, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_screen.mouse.autolock = c.autolock;
        if (host_screen.mouse.captured) GFX_ToggleMouseCapture();
        GFX_GuestMouseActive(c.guest_active);
        if (c.captured) GFX_ToggleMouseCapture();
        front_end_record.Reset();
        PushEvent(ButtonEvent(true, c.button));
        PushEvent(ButtonEvent(false, c.button));
        EXPECT_EQ(Pump(), -1);
        EXPECT_EQ(host_screen.mouse.captured, c.captured_after);
        if (c.captured != c.captured_after) {
            EXPECT_EQ(front_end_record.last_grab, c.captured_after ? SDL_GRAB_ON : SDL_GRAB_OFF);
        }
        EXPECT_EQ(front_end_record.buttons_down, c.down);
        EXPECT_EQ(front_end_record.buttons_up, c.up);
    }
}

TEST_F(EventsTest, MotionIsScaledToThePicture) {
    host_screen.clip = {0, 0, 641, 401};
    host_screen.mouse.sensitivity = 200;
    host_screen.mouse.autolock = true;
    PushEvent(MotionEvent(320, 200, 3, -2));
    Pump();
    EXPECT_TRUE(front_end_record.moves.empty()) << "autolock, not captured: the guest sees nothing";
    GFX_ToggleMouseCapture();
    PushEvent(MotionEvent(320, 200, 3, -2));
    Pump();
    ASSERT_EQ(front_end_record.moves.size(), 1u);
    const MouseMove m = front_end_record.moves[0];
    EXPECT_TRUE(m.captured);
    EXPECT_FLOAT_EQ(m.dx, 6.0f);
    EXPECT_FLOAT_EQ(m.dy, -4.0f);
    EXPECT_FLOAT_EQ(m.x, 1.0f);   // half way across, doubled by the sensitivity
    EXPECT_FLOAT_EQ(m.y, 1.0f);

    // Without autolock the guest sees motion uncaptured too, relative to the picture's corner.
    GFX_ToggleMouseCapture();
    host_screen.mouse.autolock = false;
    host_screen.mouse.sensitivity = 100;
    host_screen.clip = {100, 50, 201, 101};
    front_end_record.moves.clear();
    PushEvent(MotionEvent(300, 150, 1, 1));
    Pump();
    ASSERT_EQ(front_end_record.moves.size(), 1u);
    EXPECT_FALSE(front_end_record.moves[0].captured);
    EXPECT_FLOAT_EQ(front_end_record.moves[0].x, 1.0f);
    EXPECT_FLOAT_EQ(front_end_record.moves[0].y, 1.0f);

    // A picture one pixel wide and high still gives finite positions.
    host_screen.clip = {0, 0, 1, 1};
    front_end_record.moves.clear();
    PushEvent(MotionEvent(0, 0, 1, 1));
    PushEvent(MotionEvent(1, 1, 1, 1));
    Pump();
    ASSERT_EQ(front_end_record.moves.size(), 2u);
    for (const MouseMove& move : front_end_record.moves) {
        EXPECT_TRUE(std::isfinite(move.x));
        EXPECT_TRUE(std::isfinite(move.y));
    }
    EXPECT_FLOAT_EQ(front_end_record.moves[0].x, 0.0f);
}

TEST_F(EventsTest, QuitExposeAndTheMapperShare) {
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out8 | GFX_SoftSurface, RecordCallback, 1, 1), 0u);
    SDL_Event expose{};
    expose.type = SDL_VIDEOEXPOSE;
    SDL_Event resize{};
    resize.type = SDL_VIDEORESIZE;
    SDL_Event user{};
    user.type = SDL_USEREVENT;
    PushEvent(expose);
    PushEvent(resize);
    PushEvent(KeyEvent(true, SDLK_a));
    PushEvent(KeyEvent(false, SDLK_a));
    PushEvent(user);
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(callback_codes, std::vector<unsigned>{GFX_CallBackRepaint});
    EXPECT_EQ(front_end_record.offered, (std::vector<uint8_t>{SDL_KEYDOWN, SDL_KEYUP, SDL_USEREVENT}));

    // A quit request ends the program through the integer 0; what follows it stays queued.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    PushEvent(quit);
    PushEvent(KeyEvent(true, SDLK_b));
    front_end_record.offered.clear();
    EXPECT_EQ(Pump(), 0);
    EXPECT_TRUE(front_end_record.offered.empty());
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(front_end_record.offered, std::vector<uint8_t>{SDL_KEYDOWN});

    int thrown = -1;
    try {
        GFX_ShutdownHotkey(true);
    } catch (int code) {
        thrown = code;
    }
    EXPECT_EQ(thrown, 1);
    GFX_ShutdownHotkey(false);   // a release does nothing
}

TEST_F(EventsTest, JoysticksArePolledEvery20Ms) {
    host_screen.lastJoystickPoll = SDL_GetTicks();
    Pump();
    EXPECT_EQ(front_end_record.stick_polls, 0);
    host_screen.lastJoystickPoll = SDL_GetTicks() - 21;
    Pump();
    EXPECT_EQ(front_end_record.stick_polls, 1);
    Pump();
    EXPECT_EQ(front_end_record.stick_polls, 1) << "just polled";
    // A poll time ahead of the clock (the tick counter wrapped) is no reason to poll.
    host_screen.lastJoystickPoll = SDL_GetTicks() + 1000;
    Pump();
    EXPECT_EQ(front_end_record.stick_polls, 1);
}

TEST_F(EventsTest, FocusLossPausesUntilReactivated) {
    host_screen.priority.focus = 4;
    host_screen.priority.unfocus = 0;   // "pause"
    host_screen.mouse.autolock = true;
    GFX_ToggleMouseCapture();
    GFX_RefreshTitle(3000, 0, false);
    PushEvent(ActiveEvent(SDL_APPINPUTFOCUS, false));
    DelayedPush mouse_focus(ActiveEvent(SDL_APPMOUSEFOCUS, true), 50);   // not a reactivation
    DelayedPush gain(ActiveEvent(SDL_APPINPUTFOCUS | SDL_APPACTIVE, true), 150);
    EXPECT_EQ(Pump(), -1);
    // No program has run yet: the emulator's own name padded to 8 places, then the mark.
    const std::string paused = ", Program:   VELMOR PAUSED";
    EXPECT_NE(gain.caption_before.find(paused), std::string::npos) << gain.caption_before;
    EXPECT_EQ(Caption().find("PAUSED"), std::string::npos) << Caption();
    EXPECT_FALSE(host_screen.mouse.captured) << "losing focus releases the mouse";
    EXPECT_EQ(front_end_record.released_held, 1);
    EXPECT_EQ(front_end_record.keyboard_flushes, 1);
    EXPECT_EQ(front_end_record.keys, (std::vector<std::pair<int, bool>>{{54, false}, {55, false}}));

    // Not "pause": losing focus only lowers the priority.
    host_screen.priority.unfocus = 1;
    front_end_record.keys.clear();
    PushEvent(ActiveEvent(SDL_APPINPUTFOCUS, false));
    DelayedPush rescue(ActiveEvent(SDL_APPINPUTFOCUS, true), 3000);   // ends a wrong pause
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Pump(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(front_end_record.keys.empty());
    EXPECT_EQ(Caption().find("PAUSED"), std::string::npos);

    // A quit request while paused ends the program.
    host_screen.priority.unfocus = 0;
    PushEvent(ActiveEvent(SDL_APPACTIVE, false));
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    DelayedPush later(quit, 50);
    EXPECT_EQ(Pump(), 0);

}

TEST_F(EventsTest, PauseKeyWaitsForThePauseKey) {
    GFX_RefreshTitle(3000, 0, false);
    // Arrives during the first 500 ms and is dropped; the Pause key after it ends the pause.
    DelayedPush early(KeyEvent(true, SDLK_PAUSE), 50);
    DelayedPush other(KeyEvent(true, SDLK_a), 600);
    DelayedPush pause(KeyEvent(false, SDLK_PAUSE), 700);
    const auto start = std::chrono::steady_clock::now();
    GFX_PauseHotkey(true);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(690));
    EXPECT_NE(pause.caption_before.find(" PAUSED"), std::string::npos) << pause.caption_before;
    EXPECT_EQ(Caption().find("PAUSED"), std::string::npos);
    EXPECT_EQ(front_end_record.keyboard_flushes, 1);
    EXPECT_TRUE(front_end_record.offered.empty()) << "nothing reaches the mapper while paused";

    // A quit request ends the pause and the program, also one that comes in the first 500 ms.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    for (uint32_t ms : {600u, 100u}) {
        SCOPED_TRACE(ms);
        DelayedPush later(quit, ms);
        int thrown = -1;
        try {
            GFX_PauseHotkey(true);
        } catch (int code) {
            thrown = code;
        }
        EXPECT_EQ(thrown, 0);
    }
}

// Linux keeps a nice value per thread: every thread of the process gets the level's value, and a
// process of the same group keeps its own.
TEST_F(EventsTest, PriorityReachesEveryThreadAndNothingElse) {
    if (getuid() != 0) GTEST_SKIP() << "lowering a nice value again needs root";
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<pid_t> other_tid{0};
    std::thread other([&] {
        other_tid = static_cast<pid_t>(syscall(SYS_gettid));
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    });
    while (!other_tid) std::this_thread::yield();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int before = getpriority(PRIO_PROCESS, 0);
        char c;
        (void)!read(pipefd[0], &c, 1);
        _exit(getpriority(PRIO_PROCESS, 0) == before ? 0 : 1);
    }
    struct Case {
        int32_t level;
        int nice;
    };
    const Case cases[] = {{1, 19}, {2, 7}, {3, 0}, {4, -4}, {5, -10}, {0, 19}, {6, 19}, {-1, 19}};
    host_screen.priority.focus = host_screen.priority.unfocus = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        GFX_ApplyPriority(c.level);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), c.nice);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(other_tid.load())), c.nice);
    }
    GFX_ApplyPriority(3);
    (void)!write(pipefd[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's nice value changed";
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    other.join();
    close(pipefd[0]);
    close(pipefd[1]);
}

}  // namespace
