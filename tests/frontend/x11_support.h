// A real X server for the end-to-end tests: Xvfb (24 bits unless asked) on a display it picks itself, a
// small Xlib helper that finds a window and asks it to close as a window manager would, and
// screenshots taken with xwd.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class XServer {
public:
    // Starts Xvfb with a screen of that depth; on failure display() is empty and why() says what
    // went wrong.
    explicit XServer(int depth = 24);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }
    const std::string& why() const { return why_; }

    // The top-level window whose name starts with prefix, or 0 when none appears in time.
    unsigned long WaitForWindow(const std::string& prefix, int timeout_ms) const;
    unsigned long FindWindow(const std::string& prefix) const;
    // The picture of a full-screen program: the viewable child of a viewable top-level window that
    // covers the whole screen; 0 when none appears in time.
    unsigned long WaitForFullScreenPicture(int timeout_ms) const;
    // The window's size, or false when it is gone.
    bool WindowSize(unsigned long window, int& width, int& height) const;
    // Sends WM_DELETE_WINDOW, the close request of a window manager.
    bool RequestClose(unsigned long window) const;

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
    void* dpy_ = nullptr;   // our own connection, for the helper
};

// Points SDL in this process at the server's display for a whole machine's window: the X11
// video driver, no sound, and no start-up picture.
void UseXServerForMachineWindow(const XServer& x);

// An xwd screenshot of one window as red, green, blue bytes.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::string error;
    const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
Screenshot TakeScreenshot(const std::string& display, unsigned long window);
// How many pixels of the screenshot differ from want (width x height pixels, three bytes each),
// with the first one described: a channel differs when, without its low bits given, it is more
// than tolerance away. A screenshot of another size differs everywhere.
size_t ScreenshotMismatches(const Screenshot& shot, int width, int height, const std::vector<uint8_t>& want,
                            std::string& first, int tolerance = 0, const std::array<int, 3>& low_bits = {0, 0, 0});

// A child process with its own environment; output goes to a file.
struct Child {
    pid_t pid = -1;
    std::string output_file;
    bool ended = false;
    int end_status = 0;
    // Waits up to timeout_ms for the end; true with the wait status when it ended.
    bool Wait(int timeout_ms, int& status);
    bool Running();
    std::string Output() const;
    void Kill();
};
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& output_file);
