// Host helpers: the user's configuration directory, "~" expansion, the single directory
// listing, the fatal-error exit and the in-place text operations used on DOS command tails.
#include "machine/host.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "frontend/log.h"
#include "machine/version.h"

namespace {

constexpr size_t kPathMax = 512;   // base path and entry names: 511 characters and the terminator

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Copies at most size-1 characters and always terminates.
void CopyBounded(char* dst, const char* src, size_t size) {
    size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

struct HostDirHandle {
    DIR* stream = nullptr;
    char base[kPathMax] = {};
};

namespace {
HostDirHandle host_dir;   // one listing at a time
}

void HOST_ConfigFileName(std::string& out) { out = "velmor-" VELMOR_VERSION ".conf"; }

void HOST_ConfigDir(std::string& out) {
    out = "~/.velmor";
    HOST_ExpandHome(out);
    out += '/';
}

void HOST_CreateConfigDir(std::string& out) {
    out = "~/.velmor";
    HOST_ExpandHome(out);
    HOST_MakeDir(out.c_str());
    out += '/';
}

void HOST_ExpandHome(std::string& path) {
    if (path.empty() || path[0] != '~') return;
    if (path.size() == 1 || path[1] == '/') {
        if (const char* home = std::getenv("HOME")) path.replace(0, 1, home);
        return;
    }
    const size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const passwd* entry = getpwnam(user.c_str());
    if (!entry || !entry->pw_dir) return;
    path.replace(0, slash == std::string::npos ? path.size() : slash, entry->pw_dir);
}

int HOST_MakeDir(const char* path) { return mkdir(path, 0700); }

uint8_t* HOST_MapZeroed(size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<uint8_t*>(block);
}

void HOST_Unmap(void* block, size_t bytes) {
    if (block) munmap(block, bytes);
}

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

}  // namespace

FILE* HOST_OpenForReading(const char* path, const char* mode) {
    // The name is judged first, so that no device is ever opened; then the file is opened without
    // blocking (a FIFO put in its place meanwhile cannot hold the open) and judged again by what
    // was opened. Only a regular file is kept.
    struct stat info;
    if (stat(path, &info) != 0) return nullptr;
    int fd = -1;
    if (S_ISREG(info.st_mode)) {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        if (fstat(fd, &info) != 0) info.st_mode = 0;
    }
    if (!S_ISREG(info.st_mode)) {
        if (!S_ISDIR(info.st_mode)) GFX_PrintLog("HOST:%s is %s: not read", path, KindOf(info.st_mode));
        if (fd >= 0) close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

HostFileReplacement::~HostFileReplacement() { Discard(); }

void HostFileReplacement::Discard() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

FILE* HostFileReplacement::Open(const char* path) {
    Discard();
    struct stat info;
    const bool exists = lstat(path, &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        // A directory cannot be written as a file in any case, as with a plain create.
        if (!S_ISDIR(info.st_mode)) GFX_PrintLog("HOST:%s is %s: not written", path, KindOf(info.st_mode));
        return nullptr;
    }
    target_ = path;
    std::string name = target_ + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    temporary_ = name;
    // mkostemp makes the file private; the file keeps the mode it had, or gets the one a plain
    // create would give it.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? info.st_mode & 07777 : 0666 & ~mask);
    stream_ = fdopen(fd, "w");
    if (!stream_) {
        close(fd);
        Discard();
    }
    return stream_;
}

bool HostFileReplacement::Commit(bool written_ok) {
    if (!stream_) return false;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!written_ok || !closed || rename(temporary_.c_str(), target_.c_str()) != 0) {
        Discard();
        return false;
    }
    temporary_.clear();
    return true;
}

HostDirHandle* HOST_OpenDir(const char* path) {
    if (host_dir.stream) closedir(host_dir.stream);
    host_dir.stream = opendir(path);
    if (!host_dir.stream) return nullptr;
    CopyBounded(host_dir.base, path, sizeof(host_dir.base));
    return &host_dir;
}

bool HOST_NextDirEntry(HostDirHandle* dir, char name[512], bool& is_directory) {
    if (!dir || !dir->stream) return false;
    const dirent* entry = readdir(dir->stream);
    if (!entry) return false;
    CopyBounded(name, entry->d_name, kPathMax);
#ifdef _DIRENT_HAVE_D_TYPE
    if (entry->d_type == DT_DIR) {
        is_directory = true;
        return true;
    }
    if (entry->d_type == DT_REG) {
        is_directory = false;
        return true;
    }
#endif
    // Type not reported (or a link, device...): ask the file itself.
    std::string full = dir->base;
    full += name;
    struct stat info;
    is_directory = stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return true;
}

bool HOST_FirstDirEntry(HostDirHandle* dir, char name[512], bool& is_directory) {
    return HOST_NextDirEntry(dir, name, is_directory);
}

void HOST_CloseDir(HostDirHandle* dir) {
    if (!dir || !dir->stream) return;
    closedir(dir->stream);
    dir->stream = nullptr;
}

void FatalExit(const char* format, ...) {
    // The buffer outlives the exception that carries a pointer to it. One byte is kept free so
    // the line end always fits, however long the formatted text would be.
    static char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    const size_t n = std::strlen(text);
    text[n] = '\n';
    text[n + 1] = '\0';
    throw static_cast<const char*>(text);
}

void ToUpperInPlace(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void ToLowerInPlace(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

char* ToUpperInPlace(char* s) {
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

char* ToLowerInPlace(char* s) {
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return s;
}

void ReplaceChar(char* s, char from, char to) {
    for (char* p = s; *p; ++p)
        if (*p == from) *p = to;
}

char* SkipLeadingBlanks(char* s) {
    while (*s && IsBlank(*s)) ++s;
    return s;
}

char* CutTrailingBlanks(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && IsBlank(s[n - 1])) --n;
    s[n] = '\0';
    return s;
}

char* TrimBoth(char* s) { return SkipLeadingBlanks(CutTrailingBlanks(s)); }

bool TakeSlashSwitch(char* tail, const char* name) {
    const size_t len = std::strlen(name);
    for (char* slash = std::strchr(tail, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        if (strncasecmp(slash + 1, name, len) != 0) continue;
        const char after = slash[1 + len];
        if (after != '\0' && after != '\t' && after != ' ' && after != '/') continue;
        std::memmove(slash, slash + 1 + len, std::strlen(slash + 1 + len) + 1);
        CutTrailingBlanks(tail);
        return true;
    }
    return false;
}

char* FirstSlashSwitch(char* tail) {
    char* slash = std::strchr(tail, '/');
    if (!slash) return nullptr;
    for (char* p = slash; *p; ++p) {
        if (IsBlank(*p)) {
            *p = '\0';
            break;
        }
    }
    return slash;
}

char* NextWord(char** cursor) {
    char* p = SkipLeadingBlanks(*cursor);
    if (!*p) {
        *cursor = p;
        return p;
    }
    if (*p == '"') {
        if (char* close = std::strchr(p + 1, '"')) {
            *close = '\0';
            *cursor = SkipLeadingBlanks(close + 1);
            return p + 1;
        }
    }
    char* end = p;
    while (*end && !IsBlank(*end)) ++end;
    if (*end) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = end;
    }
    return p;
}

int64_t DecimalToInt(const char* s) {
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
    }
    // Unsigned arithmetic: an overlong text wraps instead of overflowing.
    uint64_t value = 0;
    for (; *s; ++s) value = value * 10 + static_cast<uint64_t>(static_cast<int64_t>(*s - '0'));
    return static_cast<int64_t>(negative ? 0 - value : value);
}
