// Disk images for the disk tests: a scratch directory, sparse files, byte access at 64-bit
// offsets, and the host's FAT tools (mkfs.fat, fsck.fat, mtools, sfdisk) run on them.
// Header-only, so that the BIOS, kernel and program tests share it.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace disk_support {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class ImageDir {
public:
    ImageDir() {
        char tmpl[] = "/tmp/velmor-disk-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) ADD_FAILURE() << "mkdtemp failed";
        path_ = made ? std::string(made) + "/" : "/nonexistent/";
    }
    ~ImageDir() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    ImageDir(const ImageDir&) = delete;
    ImageDir& operator=(const ImageDir&) = delete;
    std::string File(const std::string& name) const { return path_ + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Runs a shell command; its output (stdout and stderr) and exit status.
struct ShellResult {
    int status = -1;
    std::string output;
};
inline ShellResult Shell(const std::string& command) {
    ShellResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline void MakeSparse(const std::string& path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
}

inline uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n, 0);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t got = pread(fd, out.data(), n, static_cast<off_t>(offset));
    close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

inline void WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// A formatted 1.44 MB floppy.
inline void MakeFloppy(const std::string& path, const std::string& extra = "") {
    const ShellResult r = Shell("mkfs.fat -C " + extra + " " + path + " 1440");
    ASSERT_EQ(r.status, 0) << r.output;
}

// A hard disk of cylinders x 1008 sectors whose partition table uses only entry 2 (type 06h),
// holding a FAT16 volume from sector 63 to the end; its byte offset is returned.
inline uint64_t MakeHardDisk(const std::string& path, unsigned cylinders, const std::string& extra = "") {
    const uint64_t sectors = uint64_t{cylinders} * 1008;
    MakeSparse(path, sectors * 512);
    const std::string table = "label: dos\nunit: sectors\n" + path + "2 : start=63, size=" +
                              std::to_string(sectors - 63) + ", type=6\n";
    ShellResult r = Shell("printf '" + table + "' | sfdisk --no-reread --no-tell-kernel -q " + path);
    EXPECT_EQ(r.status, 0) << r.output;
    r = Shell("mkfs.fat -F 16 --offset 63 " + extra + " " + path + " " + std::to_string((sectors - 63) / 2));
    EXPECT_EQ(r.status, 0) << r.output;
    return 63 * 512;
}

}  // namespace disk_support
