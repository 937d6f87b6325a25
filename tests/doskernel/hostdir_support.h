// A scratch host directory for the drive-layer tests: made fresh per test, removed with its
// contents (links are removed, never followed) when the test ends.
#pragma once
#include <string>

// DOS line ends, as a program's output reaches a file.
std::string DosLineEnds(const std::string& text);

class HostScratchDir {
public:
    HostScratchDir();
    ~HostScratchDir();
    HostScratchDir(const HostScratchDir&) = delete;
    HostScratchDir& operator=(const HostScratchDir&) = delete;

    const std::string& Path() const { return path_; }   // ends in "/"
    void WriteFile(const std::string& relative, const std::string& bytes) const;
    std::string ReadFile(const std::string& relative) const;   // "<missing>" when it cannot be read
    bool Exists(const std::string& relative) const;            // lstat
    void MakeDir(const std::string& relative) const;

private:
    std::string path_;
};
