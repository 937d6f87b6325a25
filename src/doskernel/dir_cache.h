// The per-drive directory cache. Every drive holds one for its volume label; the host-directory
// drives also use its name cache, which shows long, mixed-case host names as upper-case 8.3 names
// and turns DOS paths back into host paths, and its listing snapshots, which give directory
// searches a stable view.
//
// A host directory is read once, the first time a path walks through it, and stays cached until
// it is forgotten (a change made through DOS in it) or the whole cache is flushed; host changes
// made outside DOS stay invisible until then. Generated names are always unique within their
// directory and hold only characters the kernel's path resolution accepts, so every listed name
// can be opened again. A root directory lists no "." or "..".
//
// Cost: reading a directory, looking a name up and taking a removed file out are constant work
// per name (hash lookups, no scan of the directory), so a directory of tens of thousands of
// generated names reads, lists and empties in time linear in its size. A file removed through
// DOS leaves the other names as they were listed, so a search running over the directory (a
// wildcard DEL) still finds every one of them.
//
// Snapshots: a search keeps only the names matching its pattern, in a numbered slot stamped with
// a generation. When every slot is taken the least recently used one is given up alone; a search
// that still asks for a slot that was given up or reused sees the end of its listing.
// Emulation thread only.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The generated names of a directory, for picking the next "~N" number: sorted by short name
// (byte-wise), and the ones whose "~N" part is short by its width, for jumping over the names
// that count for a new one (see NextTildeNumber).
struct TildeNames {
    struct Name {
        char short_name[13];
        uint32_t tilde;
    };
    std::deque<Name> store;               // stays put while the lists grow
    std::vector<const Name*> sorted;
    std::set<std::string> by_width;       // the width as one char, then the short name
};

struct DirCacheEntry {
    std::string host_name;        // as the host lists it
    char short_name[13] = {};     // the 8.3 name DOS sees, upper case
    bool is_directory = false;
    bool listed = false;          // children read from the host
    uint32_t tilde = 0;           // N of a generated "~N" name, else 0
    // In the order they came; listings are sorted when they are taken.
    std::vector<std::unique_ptr<DirCacheEntry>> children;
    std::unordered_map<std::string, size_t> by_short_name;   // index into children
    // Generated names stay counted until the directory is read again, even when their file is
    // removed through DOS.
    std::unique_ptr<TildeNames> generated;
};

inline constexpr unsigned DIRCACHE_SNAPSHOTS = 2048;

class DirectoryCache {
public:
    DirectoryCache();
    ~DirectoryCache();
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;

    // base: the host directory, ending in "/". Reads the root listing.
    void SetRoot(const std::string& base);
    // Drops every cached listing and reads the root again; the label and the snapshots stay.
    void Flush();

    // Every path below is host-style: the base, then the drive-relative DOS path with "/"
    // separators. Components that name a cached entry become its host name, the others stay as
    // given. False (nothing usable in host) when the result would be longer than the host allows.
    bool ToHostPath(const std::string& path, std::string& host);

    // A snapshot of the entries of a directory (path ends in "/") whose short names pass the
    // filter, directories first, then by short name. False when the directory cannot be read.
    using NameFilter = bool (*)(const char* short_name, const char* pattern);
    bool OpenListing(const std::string& path, NameFilter filter, const char* pattern,
                     uint16_t& slot, uint16_t& generation);
    // The next name of a snapshot; false at its end (the slot is then freed) and for a slot that
    // is empty or no longer holds that generation.
    bool NextListed(uint16_t slot, uint16_t generation, std::string& short_name);
    unsigned SnapshotsInUse() const;

    // Drops the cached listing of a directory so that it is read again at its next use: with
    // parent set the directory holding the last component, else the one the whole path reaches.
    void ForgetDirectory(const std::string& path, bool parent);
    // Records a file just created under the last component's name; with check set nothing
    // happens when the directory already lists that name.
    void NoteNewFile(const std::string& path, bool check);
    // Takes a file just removed from the host out of its directory's listing; every other name
    // stays as listed.
    void NoteRemovedFile(const std::string& path);

    // The volume label, kept for every kind of drive. A label stored without allowing updates
    // (given at mount time) wins over later automatic ones.
    void StoreLabel(const char* text, bool cd_label, bool allow_update);
    const char* Label() const { return label_.c_str(); }

private:
    struct Snapshot {
        struct Item {
            char short_name[13];
            bool is_directory;
        };
        std::vector<Item> items;
        size_t next = 0;
        uint16_t generation = 0;
        uint64_t last_use = 0;
        bool used = false;
    };

    DirCacheEntry* WalkToDirectory(const std::string& path, std::string& host, bool& fits);
    // The cached directory holding the last component of a path, and that component; null when
    // the walk does not reach it.
    DirCacheEntry* ParentOf(const std::string& path, std::string& name);
    void ReadHostListing(DirCacheEntry* dir, const std::string& host_dir);
    void InsertChild(DirCacheEntry* dir, const char* host_name, bool is_directory);
    void MakeShortName(DirCacheEntry* dir, DirCacheEntry* entry);
    static DirCacheEntry* LookupShortName(DirCacheEntry* dir, std::string& name);
    void ForgetLastWalk();

    std::unique_ptr<DirCacheEntry> root_;
    std::string base_;
    std::string last_path_, last_host_;
    DirCacheEntry* last_node_ = nullptr;
    bool last_valid_ = false;
    bool last_complete_ = true;   // the last walk mapped every component it met

    std::vector<Snapshot> snapshots_;
    uint16_t next_free_ = 0;
    uint16_t generation_ = 0;
    uint64_t use_clock_ = 0;

    std::string label_;
    bool label_updatable_ = true;
};
