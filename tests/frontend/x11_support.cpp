/*
 * Starts a private Xvfb, watches its windows over an Xlib connection of its own, and compares
 * window contents read back through xwd with expected pixels. The XServer constructor forks the
 * server and learns its display number over a pipe; the window helpers then work on the opened
 * connection and give 0 or false when there is none. TakeScreenshot runs xwd through Spawn and
 * Child::Wait and decodes the dump into packed RGB bytes, which ScreenshotMismatches judges. Child
 * remembers the wait status once Wait or Running has reaped the process, because the kernel hands
 * it out just once.
 */
#include "frontend/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

Display* Dpy(void* p) { return static_cast<Display*>(p); }

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Tries each PATH directory in order and returns the first executable match, or an empty string.
// /usr/bin is appended so that a narrow PATH still finds the X tools: "/a:/b" is searched as /a,
// /b, /usr/bin. Empty entries are skipped, not taken as the current directory.
std::string FindProgram(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && Executable(candidate.c_str())) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

// Depth-first search that tests a window before its children, so the outermost match on a branch
// wins. 0 is no valid window ID and means not found.
unsigned long FindIn(Display* d, Window w, const std::string& prefix) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        // rfind from position 0 can match at the very start only, which makes this a prefix test.
        const bool match = std::string(name).rfind(prefix, 0) == 0;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    // A window can vanish between being listed and being queried; the query then fails and that
    // branch counts as holding no match.
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = FindIn(d, children[i], prefix);
    if (children) XFree(children);
    return found;
}

// Xlib's default handler ends the process on a protocol error. The helpers query windows that
// another program may destroy at any moment, so errors are dropped here and show up as a failed
// call instead. The handler holds for the whole process, not for one connection.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// Each byte is widened before its shift, since a byte of 80h or more shifted by 24 as an int would
// run into the sign bit.
uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Counts the zero bits below the mask's field: F800h gives 11. An empty mask gives 0; without the
// first test the loop would not end.
int Shift(uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}
int Bits(uint32_t mask) { return __builtin_popcount(mask); }

}  // namespace

// Each failure leaves display_ empty and puts the reason in why_. A child already forked stays in
// pid_, so the destructor ends it even when the start failed half-way.
XServer::XServer(int depth) {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) {
        why_ = "Xvfb is not installed (tools/install-deps.sh installs it)";
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        why_ = "no pipe";
        return;
    }
    // A failed fork needs no branch of its own: the parent closes the last write end below, reads
    // end of file and reports that Xvfb did not start.
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string fd = std::to_string(fds[1]), screen = "1024x768x" + std::to_string(depth);
        // With -displayfd the server picks a free display and writes its number and a newline to
        // the inherited pipe end. With -noreset it keeps its state when the last client leaves.
        execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    // The parent has to drop its write end, or the death of Xvfb would give no end of file and the
    // loop would wait out its ten seconds.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
        // Short slices let the deadline be looked at again. A hang-up also counts as ready, and
        // the read after it returns 0 and ends the loop.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        why_ = "Xvfb did not start";
        return;
    }
    // The newline shows that the number is complete, as a read may deliver just part of it. "99"
    // and a newline become ":99".
    display_ = ':' + number.substr(0, number.find('\n'));
    XSetErrorHandler(IgnoreXErrors);
    dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) {
        why_ = "Xvfb started but " + display_ + " cannot be opened";
        // Callers take an empty display_ as failure, so it is cleared, but not before the message
        // has used it.
        display_.clear();
    }
}

XServer::~XServer() {
    // The connection is closed while the server still lives; Xlib ends the whole process when it
    // finds a connection broken.
    if (dpy_) XCloseDisplay(Dpy(dpy_));
    if (pid_ > 0) {
        // The server can miss a SIGTERM that lands just before it waits for clients, and then
        // waits for ever: after a while it is killed.
        kill(pid_, SIGTERM);
        int status;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // waitpid gives 0 while the child runs, so being reaped or an error both end the loop.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

unsigned long XServer::FindWindow(const std::string& prefix) const {
    if (!dpy_) return 0;
    Display* d = Dpy(dpy_);
    return FindIn(d, DefaultRootWindow(d), prefix);
}

// The window must be viewable as well as named, because a program creates and names a window
// before it is mapped. The loop body runs before the deadline is tested, so a timeout of 0 still
// looks once.
unsigned long XServer::WaitForWindow(const std::string& prefix, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (const unsigned long w = FindWindow(prefix)) {
            XWindowAttributes a;
            if (XGetWindowAttributes(Dpy(dpy_), w, &a) && a.map_state == IsViewable) return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return 0;
}

// Looks exactly two levels deep: children of the root with the size of the default screen, then
// their children, taking the first viewable one. A full-sized window whose picture child is not
// there yet is looked at again in the next round.
unsigned long XServer::WaitForFullScreenPicture(int timeout_ms) const {
    if (!dpy_) return 0;
    Display* d = Dpy(dpy_);
    const auto viewable = [&](Window w, XWindowAttributes& a) {
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        Window root, parent, *top = nullptr;
        unsigned int n = 0;
        unsigned long found = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &top, &n)) {
            for (unsigned int i = 0; i < n && !found; ++i) {
                XWindowAttributes a;
                if (!viewable(top[i], a) || a.width != DisplayWidth(d, DefaultScreen(d)) ||
                    a.height != DisplayHeight(d, DefaultScreen(d)))
                    continue;
                Window* inner = nullptr;
                unsigned int m = 0;
                if (!XQueryTree(d, top[i], &root, &parent, &inner, &m)) continue;
                for (unsigned int j = 0; j < m && !found; ++j)
                    if (viewable(inner[j], a)) found = inner[j];
                if (inner) XFree(inner);
            }
            if (top) XFree(top);
        }
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return 0;
}

// width and height are written on success only.
bool XServer::WindowSize(unsigned long window, int& width, int& height) const {
    XWindowAttributes a;
    if (!dpy_ || !XGetWindowAttributes(Dpy(dpy_), window, &a)) return false;
    width = a.width;
    height = a.height;
    return true;
}

bool XServer::RequestClose(unsigned long window) const {
    if (!dpy_) return false;
    Display* d = Dpy(dpy_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib take the data as longs, even where a long has 64 bits.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. The status
    // tells that the request could be sent, not that the window exists or obeys.
    const Status sent = XSendEvent(d, window, False, NoEventMask, &e);
    // The round trip makes sure the server has handled the request before this returns.
    XSync(d, False);
    return sent != 0;
}

// SDL reads these variables when its video and audio start, so this has to be called before that.
void UseXServerForMachineWindow(const XServer& x) {
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 1);
}

// A failure before the pixels are decoded leaves width and height at 0, which a comparison sees as
// a wrong size, with the reason in error.
Screenshot TakeScreenshot(const std::string& display, unsigned long window) {
    Screenshot shot;
    char id[32];
    std::snprintf(id, sizeof(id), "0x%lx", window);
    // The process ID keeps test programs running side by side apart. Calls within one process
    // share the name and must not overlap.
    const std::string file = "/tmp/velmor-xwd-" + std::to_string(getpid()) + ".xwd";
    const std::string xwd = FindProgram("xwd");
    if (xwd.empty()) {
        shot.error = "xwd is not installed";
        return shot;
    }
    Child c = Spawn({xwd, "-silent", "-display", display, "-id", id, "-out", file}, {}, "/", "/dev/null");
    int status = 0;
    if (!c.Wait(10000, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        shot.error = "xwd failed";
        return shot;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), {});
    std::remove(file.c_str());
    // 100 bytes are the 25 words of the fixed header, read below at offsets of four times the
    // word's index.
    if (d.size() < 100) {
        shot.error = "short xwd file";
        return shot;
    }
    // The xwd header: 25 big-endian words, the window name, then the colour map entries.
    const uint32_t header = Big32(&d[0]), format = Big32(&d[8]), width = Big32(&d[16]), height = Big32(&d[20]);
    const uint32_t byte_order = Big32(&d[28]), bpp = Big32(&d[44]), bpl = Big32(&d[48]);
    const uint32_t visual_class = Big32(&d[52]);
    const uint32_t rmask = Big32(&d[56]), gmask = Big32(&d[60]), bmask = Big32(&d[64]), ncolors = Big32(&d[76]);
    // The header size in the first word includes the window name. A header of 107 bytes with 256
    // colours of 12 bytes puts the pixels at 107 + 3072 = 3179.
    const size_t offset = header + static_cast<size_t>(ncolors) * 12;
    // An 8-bit screen of the colour-map classes (StaticGray to PseudoColor) holds indices into the
    // window's colour map, which xwd writes after the header: pixel, then 16-bit red, green, blue.
    const bool mapped = bpp == 8 && visual_class <= 3;
    // Format 2 is ZPixmap, whole pixels one after another. The last term refuses a file that ends
    // before its last row.
    if (format != 2 || (bpp != 16 && bpp != 24 && bpp != 32 && !mapped) ||
        offset + static_cast<size_t>(bpl) * height > d.size()) {
        shot.error = "unexpected xwd layout";
        return shot;
    }
    std::array<std::array<uint8_t, 3>, 256> colour_map{};
    // Tells a colour that the map lacks from one that is really black.
    std::array<bool, 256> in_map{};
    for (uint32_t i = 0; mapped && i < ncolors; ++i) {
        const uint8_t* e = &d[header + static_cast<size_t>(i) * 12];
        const uint32_t pixel = Big32(e);
        if (pixel > 255) continue;
        colour_map[pixel] = {e[4], e[6], e[8]};   // the top byte of each 16-bit channel
        in_map[pixel] = true;
    }
    shot.width = static_cast<int>(width);
    shot.height = static_cast<int>(height);
    shot.rgb.resize(static_cast<size_t>(width) * height * 3);
    const unsigned bytes = bpp / 8;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are bpl bytes apart, which may include padding after the last pixel, while the
            // result is packed.
            const uint8_t* p = &d[offset + y * bpl + x * bytes];
            uint32_t v = 0;
            // The bytes F8h 1Fh make F81Fh when byte_order is set and 1FF8h when it is 0.
            for (unsigned i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (byte_order ? 8 * (bytes - 1 - i) : 8 * i);
            uint8_t* out = &shot.rgb[(static_cast<size_t>(y) * width + x) * 3];
            if (mapped) {
                // Decoding goes on, and the missing colour comes out black.
                if (!in_map[v]) shot.error = "a pixel outside the colour map";
                std::memcpy(out, colour_map[v].data(), 3);
                continue;
            }
            // a narrower field stands at the top of its byte
            out[0] = static_cast<uint8_t>((v & rmask) >> Shift(rmask) << (8 - Bits(rmask)));
            // With a green mask of 07E0h a full field is 63, and shifting it up by 8 - 6 gives
            // 252, not 255. Comparisons on such screens therefore pass low_bits.
            out[1] = static_cast<uint8_t>((v & gmask) >> Shift(gmask) << (8 - Bits(gmask)));
            out[2] = static_cast<uint8_t>((v & bmask) >> Shift(bmask) << (8 - Bits(bmask)));
        }
    return shot;
}

// first is written only when something differs, so it keeps its old text when the result is 0.
size_t ScreenshotMismatches(const Screenshot& shot, int width, int height, const std::vector<uint8_t>& want,
                            std::string& first, int tolerance, const std::array<int, 3>& low_bits) {
    if (shot.width != width || shot.height != height) {
        first = "size " + std::to_string(shot.width) + "x" + std::to_string(shot.height) + " " + shot.error;
        return static_cast<size_t>(width) * height;
    }
    size_t bad = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* got = shot.At(x, y);
            const uint8_t* w = &want[(static_cast<size_t>(y) * width + x) * 3];
            bool same = true;
            // With 2 low bits dropped, 252 and 255 both become 63 and count as equal. tolerance
            // applies after the shift, in units of the reduced channel.
            for (int k = 0; k < 3; ++k) same = same && std::abs((got[k] >> low_bits[k]) - (w[k] >> low_bits[k])) <= tolerance;
            if (same) continue;
            // The count goes up for each bad pixel, but the text is made for the first one.
            if (!bad++)
                first = '(' + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(got[0]) + "," +
                        std::to_string(got[1]) + "," + std::to_string(got[2]) + " not " + std::to_string(w[0]) + "," +
                        std::to_string(w[1]) + "," + std::to_string(w[2]);
        }
    return bad;
}

// argv must hold at least a program path, as exec does not search PATH here. An empty env inherits
// this process's environment; any other replaces it completely. The return says nothing about the
// exec: a child that cannot change directory ends with 126, one that cannot run the program with
// 127, and a failed fork leaves pid at -1.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& output_file) {
    Child c;
    c.output_file = output_file;
    c.pid = fork();
    if (c.pid == 0) {
        // Signals start at their defaults whatever this process inherited.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // Opened before chdir, so a relative name is taken from the parent's directory. Both
        // outputs share this one descriptor's file offset and append to each other instead of
        // overwriting.
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> args = argv, environment = env;
        std::vector<char*> cargv, cenv;
        // exec takes pointers to writable characters, so they point into the local copies, which
        // must not change from here on.
        for (auto& a : args) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        if (environment.empty()) {
            execv(cargv[0], cargv.data());
        } else {
            for (auto& e : environment) cenv.push_back(e.data());
            cenv.push_back(nullptr);
            execve(cargv[0], cargv.data(), cenv.data());
        }
        _exit(127);
    }
    return c;
}

// status means something only when this returns true. After a timeout pid is kept and the call can
// be repeated; after the end the stored status is given again.
bool Child::Wait(int timeout_ms, int& status) {
    if (ended) {
        status = end_status;
        return true;
    }
    if (pid <= 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A reaped ID may be given to another process, so it is forgotten at once and Kill
            // cannot hit a stranger.
            pid = -1;
            ended = true;
            end_status = status;
            return true;
        }
        if (r < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}

// Asking can itself reap the child; the status is stored then, so that a later Wait still delivers
// it.
bool Child::Running() {
    if (pid <= 0) return false;
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        pid = -1;
        ended = true;
        end_status = status;
    }
    return r == 0;
}

// Gives what has been written so far, possibly part of the output while the child runs, and an
// empty string if the file cannot be opened.
std::string Child::Output() const {
    std::ifstream in(output_file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Does nothing for a child that never started or was already reaped. It stores no status, so a
// Wait afterwards returns false.
void Child::Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}
