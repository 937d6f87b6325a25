/*
 * Builds a scratch directory on the host, fills and inspects it for a test, and deletes the whole
 * tree at the end. Each method joins its relative name to the stored path, which already ends in a
 * slash. Setup and write failures are reported to the running test, while a failed read only shows
 * in the returned text.
 */
#include "hostdir_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

HostScratchDir::HostScratchDir() {
    char tmpl[] = "/tmp/velmor-hostdir-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) ADD_FAILURE() << "mkdtemp failed";
    path_ = made ? made : "/nonexistent";
    path_ += '/';
}

HostScratchDir::~HostScratchDir() {
    // Children are visited before their directory, because remove() fails on a directory that
    // still has entries.
    nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

void HostScratchDir::WriteFile(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(path_ + relative, std::ios::binary);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << relative;
}

std::string HostScratchDir::ReadFile(const std::string& relative) const {
    std::ifstream in(path_ + relative, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HostScratchDir::Exists(const std::string& relative) const {
    struct stat st;
    return lstat((path_ + relative).c_str(), &st) == 0;
}

void HostScratchDir::MakeDir(const std::string& relative) const {
    if (mkdir((path_ + relative).c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << relative;
}

std::string DosLineEnds(const std::string& text) {
    std::string out;
    for (char c : text) {
        // "a\nb" becomes "a\r\nb"; a CR already before the LF is kept, so "\r\n" would become
        // "\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
