/*
 * Gives the entries of a host directory tree 8.3 names and turns paths made of those names back
 * into host paths. Each directory is read when a walk first enters it, and every entry gets its
 * short name as it is inserted. Path conversion, added and removed files, forgetting and listings
 * all start with the same walk from the root, whose last result is remembered. That result holds a
 * raw pointer into the tree, so whatever frees directory nodes must also forget it. Searches run
 * on copied snapshots and are not disturbed by later changes to the tree.
 */
#include "doskernel/dir_cache.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "machine/host.h"

namespace {

int CompareBytes(const char* a, const char* b) {
    return std::strcmp(a, b);   // strcmp compares as unsigned char
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// Bytes the kernel's path resolution refuses in a name (and the separator it splits at): a short
// name holding one could be listed but never opened.
bool RefusedInDosName(unsigned char c) {
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
    if (std::strchr("\",:;<=>[]|", c)) return true;
    // Of the bytes 0x80 to 0xfe only 0xa0, 0xbd, 0xe5 and 0xf6 pass, and 0xff passes as well. The
    // test sees single bytes, so a UTF-8 letter such as C3 A9 ends up as two underscores.
    if (c >= 0x80 && c <= 0xfe)
        return c != 0xa0 && c != 0xbd && c != 0xe5 && c != 0xf6;
    return false;
}

// Orders a generated short name against the name it is made from, on the part before the tilde.
int CompareTildeName(const char* name, const char* short_name) {
    const char* tilde = std::strchr(short_name, '~');
    if (!tilde) return CompareBytes(name, short_name);
    const size_t c1 = static_cast<size_t>(tilde - short_name);
    const char* sdot = std::strchr(tilde, '.');
    const size_t w = sdot ? static_cast<size_t>(sdot - tilde) : std::strlen(tilde);
    const char* ndot = std::strchr(name, '.');
    const size_t c2 = std::min<size_t>(8, ndot ? static_cast<size_t>(ndot - name) : std::strlen(name));
    // When the tilde part is narrower than the name's base needs, the comparison reaches past the
    // prefix and fails on the tilde. LONGFILE.TXT against LONGFI~1.TXT: 6 + 2 is not below 8, so 6
    // characters are compared and match. Against LONG~1.TXT: 4 + 2 is below 8, so 8 - 2 = 6
    // characters are compared and "F" meets "~".
    const size_t n = (c1 + w < c2) ? c2 - w : c1;
    return std::strncmp(name, short_name, n);
}

// Characters before the first "~" and the width of the part from it to the dot or the end.
bool TildeParts(const char* short_name, size_t* c1, size_t* w) {
    const char* tilde = std::strchr(short_name, '~');
    if (!tilde) return false;
    *c1 = static_cast<size_t>(tilde - short_name);
    const char* dot = std::strchr(tilde, '.');
    *w = dot ? static_cast<size_t>(dot - tilde) : std::strlen(tilde);
    return true;
}

// Index of the first name that is not below the given one, or the size of the list when all are
// below.
size_t FirstNotBelow(const std::vector<const TildeNames::Name*>& sorted, const char* short_name) {
    return static_cast<size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), short_name,
                         [](const TildeNames::Name* n, const char* s) { return CompareBytes(n->short_name, s) < 0; }) -
        sorted.begin());
}

// The last of the consecutive names matching the name from index i on (which matches), as a
// walk one name at a time finds it. Where the name agrees with the part before the tilde of the
// name at i and holds no "~" right after it, every name that starts like that matches except
// those whose "~N" part is narrower than the name's base needs: the walk jumps to the first of
// those (or past the last name starting like that) at once.
size_t EndOfMatchingRun(const TildeNames& g, const char* name, size_t i) {
    const auto& sorted = g.sorted;
    const char* dot = std::strchr(name, '.');
    const size_t c2 = std::min<size_t>(8, dot ? static_cast<size_t>(dot - name) : std::strlen(name));
    while (true) {
        const char* s = sorted[i]->short_name;
        size_t c1 = 0, w = 0, next = i + 1;
        // The jump relies on the name differing from "~" right after the shared prefix. Where it
        // holds a "~" there itself, the walk goes on by single steps.
        if (TildeParts(s, &c1, &w) && std::strncmp(name, s, c1) == 0 && name[c1] != '~') {
            // 0x7f is the byte right after "~" (0x7e), so this finds the first name beyond all
            // those that start with the prefix and a tilde.
            next = FirstNotBelow(sorted, (std::string(s, c1) + '\x7f').c_str());
            // The narrowest part is "~" and one digit, hence 2. For a base of 8 characters and a
            // prefix of 5, width 2 gives 7 and ends the run, while a prefix of 6 gives 8 and
            // leaves no width to look for.
            for (size_t narrow = 2; c1 + narrow < c2; ++narrow) {
                const std::string start = static_cast<char>(narrow) + std::string(s, c1 + 1);
                const auto it = g.by_width.upper_bound(static_cast<char>(narrow) + std::string(s));
                if (it != g.by_width.end() && it->compare(0, start.size(), start) == 0)
                    next = std::min(next, FirstNotBelow(sorted, it->c_str() + 1));
            }
            i = std::max(i, next - 1);
        }
        // A matching group can be followed directly by another with a shorter prefix: LONGF~10
        // sorts right after LONGFI~9, because "I" is below "~". So the name after the jump gets
        // the full comparison before the walk stops.
        if (next >= sorted.size() || CompareTildeName(name, sorted[next]->short_name) != 0) return i;
        i = next;
    }
}

// Finds any matching generated name by binary search, then takes the number of the last one in its
// run. The result is where to start trying, not a number known to be free: AB~10 sorts before
// AB~9, so with ten such names this returns 10 and MakeShortName has to step on to 11.
uint32_t NextTildeNumber(const DirCacheEntry* dir, const char* name) {
    if (!dir->generated) return 1;
    const auto& gen = dir->generated->sorted;
    int lo = 0, hi = static_cast<int>(gen.size()) - 1, found = -1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int r = CompareTildeName(name, gen[static_cast<size_t>(mid)]->short_name);
        if (r < 0) hi = mid - 1;
        else if (r > 0) lo = mid + 1;
        else { found = mid; break; }
    }
    if (found < 0) return 1;
    return gen[EndOfMatchingRun(*dir->generated, name, static_cast<size_t>(found))]->tilde + 1;
}

void NoteGeneratedName(DirCacheEntry* dir, const DirCacheEntry* entry) {
    if (!dir->generated) dir->generated = std::make_unique<TildeNames>();
    TildeNames& g = *dir->generated;
    TildeNames::Name& n = g.store.emplace_back();
    std::memcpy(n.short_name, entry->short_name, sizeof(n.short_name));
    n.tilde = entry->tilde;
    // After every name that is not above it, so that equal names keep the order they came in.
    const auto at = std::upper_bound(g.sorted.begin(), g.sorted.end(), n.short_name,
                                     [](const char* s, const TildeNames::Name* e) { return CompareBytes(s, e->short_name) < 0; });
    g.sorted.insert(at, &n);
    size_t c1 = 0, w = 0;
    // Width 8 is left out because EndOfMatchingRun asks only for widths below the length of a
    // name's base, which is capped at 8.
    if (TildeParts(n.short_name, &c1, &w) && w < 8) g.by_width.insert(static_cast<char>(w) + std::string(n.short_name));
}

// Exact, case-sensitive lookup: callers pass the name in upper case and without a trailing dot.
// The pointer lasts until the child is removed or its directory is cleared.
DirCacheEntry* FindChild(DirCacheEntry* dir, const char* short_name) {
    const auto it = dir->by_short_name.find(short_name);
    return it == dir->by_short_name.end() ? nullptr : dir->children[it->second].get();
}

// The last child takes the place of the one removed.
void RemoveChild(DirCacheEntry* dir, size_t index) {
    auto& c = dir->children;
    auto& names = dir->by_short_name;
    // The index entry goes only if it refers to this very child, since the map keeps the first of
    // two children with equal names.
    if (const auto it = names.find(c[index]->short_name); it != names.end() && it->second == index)
        names.erase(it);
    const size_t last = c.size() - 1;
    if (index != last) {
        // The assignment frees the removed entry. The moved child's index has to follow it, or
        // looking up its name would reach past the shortened vector.
        c[index] = std::move(c[last]);
        if (const auto it = names.find(c[index]->short_name); it != names.end() && it->second == last)
            it->second = index;
    }
    c.pop_back();
}

void DropTrailingDot(std::string& s) {
    // "NAME." and "NAME" are the same name to DOS. The dot names are spared, as ".." would
    // otherwise turn into ".".
    if (!s.empty() && s.back() == '.' && !IsDotName(s)) s.pop_back();
}

}  // namespace

DirectoryCache::DirectoryCache()
    : root_(std::make_unique<DirCacheEntry>()), snapshots_(DIRCACHE_SNAPSHOTS) {}

DirectoryCache::~DirectoryCache() = default;

void DirectoryCache::SetRoot(const std::string& base) {
    base_ = base;
    // The walk strips the base as a prefix and appends components straight to it, so both need the
    // closing slash.
    if (base_.empty() || base_.back() != '/') base_ += '/';
    root_ = std::make_unique<DirCacheEntry>();
    root_->is_directory = true;
    // The remembered node belonged to the tree that has just been replaced.
    ForgetLastWalk();
    ReadHostListing(root_.get(), base_);
}

void DirectoryCache::Flush() {
    root_ = std::make_unique<DirCacheEntry>();
    root_->is_directory = true;
    // Only the remembered walk points into the old tree. Snapshots hold copies of the names, so
    // searches in progress carry on across a flush.
    ForgetLastWalk();
    next_free_ = 0;
    if (!base_.empty()) ReadHostListing(root_.get(), base_);
}

void DirectoryCache::ForgetLastWalk() {
    last_valid_ = false;
    last_node_ = nullptr;
    last_path_.clear();
    last_host_.clear();
}

void DirectoryCache::ReadHostListing(DirCacheEntry* dir, const std::string& host_dir) {
    std::string path = host_dir;
    if (path.empty() || path.back() != '/') path += '/';
    HostDirHandle* handle = HOST_OpenDir(path.c_str());
    if (!handle) return;   // stays unlisted: tried again at the next walk through it
    char name[512];
    bool is_directory = false;
    for (bool more = HOST_FirstDirEntry(handle, name, is_directory); more;
         more = HOST_NextDirEntry(handle, name, is_directory)) {
        if (dir == root_.get() && (!std::strcmp(name, ".") || !std::strcmp(name, ".."))) continue;
        InsertChild(dir, name, is_directory);
    }
    HOST_CloseDir(handle);
    dir->listed = true;
}

void DirectoryCache::InsertChild(DirCacheEntry* dir, const char* host_name, bool is_directory) {
    auto entry = std::make_unique<DirCacheEntry>();
    entry->host_name = host_name;
    entry->is_directory = is_directory;
    // The name is chosen before the entry is indexed, so it cannot collide with itself. The index
    // stored next is the current child count, which is right only because the push_back follows
    // with no other insertion between.
    MakeShortName(dir, entry.get());
    dir->by_short_name.emplace(entry->short_name, dir->children.size());
    if (entry->tilde) NoteGeneratedName(dir, entry.get());
    dir->children.push_back(std::move(entry));
}

// Cleans the host name, then uses it as it is if it fits 8.3, needs no number and is still free;
// otherwise it cuts the base and adds "~N". With "readme" already listed as README, a host file
// "README" becomes README~1.
void DirectoryCache::MakeShortName(DirCacheEntry* dir, DirCacheEntry* entry) {
    const std::string& host = entry->host_name;
    if (IsDotName(host)) {
        std::strcpy(entry->short_name, host.c_str());
        return;
    }
    std::string work;
    bool must_number = false;
    for (unsigned char c : host) {
        // A dropped space forces a number even where the rest would fit: "A B" becomes AB~1 and
        // leaves AB to a host file of that name.
        if (c == ' ') { must_number = true; continue; }
        if (RefusedInDosName(c)) { must_number = true; c = '_'; }
        else if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        work += static_cast<char>(c);
    }

    size_t dot = work.find('.');
    size_t base_len = 0;
    bool number_now = false;
    if (dot == std::string::npos) {
        base_len = work.size();
    } else if (work.size() - dot - 1 <= 3 || work[0] != '.') {
        if (work.size() - dot - 1 > 3) must_number = true;
        // A second dot cannot be opened as one name: numbered, extension from the last dot.
        if (work.find('.', dot + 1) != std::string::npos) must_number = true;
        base_len = dot;
    } else {
        // A leading dot with more than three characters after it is no extension, so the leading
        // dots go. ".bashrc" becomes BASHRC~1, and ".config.json" becomes CONFIG~1.JSO.
        const size_t first = work.find_first_not_of('.');
        work = first == std::string::npos ? std::string() : work.substr(first);
        dot = work.find('.');
        if (dot != std::string::npos) {
            must_number = true;
            base_len = dot;
        } else {
            base_len = work.size();
            number_now = true;
        }
    }
    // Reached by names made only of spaces, for example, which come out as "_~1".
    if (work.empty()) { work.assign(1, '_'); base_len = 1; must_number = true; }

    if (!must_number && !number_now && base_len <= 8) {
        // 12 is the longest 8.3 name: 8 characters, the dot and 3 more. A base or extension beyond
        // that never gets here.
        std::string plain = work.substr(0, 12);
        DropTrailingDot(plain);
        if (!FindChild(dir, plain.c_str())) {
            std::strcpy(entry->short_name, plain.c_str());
            return;
        }
    }

    const size_t last_dot = work.rfind('.');
    std::string ext;
    // Four characters, the dot included. For "archive.tar.gz" the base ends at the first dot and
    // the extension starts at the last, giving ARCHIV~1.GZ.
    if (last_dot != std::string::npos) ext = work.substr(last_dot, 4);
    // Numbers taken by names the host gave literally (e.g. a real "LONGFI~1.TXT") are skipped.
    constexpr uint32_t LAST_TILDE = 9999999;   // "~" and 7 digits fill the 8 characters
    std::string name;
    uint32_t n = NextTildeNumber(dir, work.c_str());
    for (; n <= LAST_TILDE; ++n) {
        const std::string digits = std::to_string(n);
        size_t len = base_len;
        // The base gives up a character for each further digit, so that base, tilde and number
        // stay within 8: LONGFI~9 is followed by LONGF~10.
        if (len + digits.size() + 1 > 8) len = 7 - digits.size();
        name = work.substr(0, std::min(len, base_len)) + "~" + digits + ext;
        DropTrailingDot(name);
        if (!FindChild(dir, name.c_str())) break;
    }
    const size_t copied = name.copy(entry->short_name, sizeof(entry->short_name) - 1);
    entry->short_name[copied] = 0;
    entry->tilde = std::min(n, LAST_TILDE);
}

DirCacheEntry* DirectoryCache::LookupShortName(DirCacheEntry* dir, std::string& name) {
    if (!dir || dir->children.empty()) return nullptr;
    // The dot is dropped from a copy, so a name that is not found goes on to the host path exactly
    // as it was given.
    std::string key = name;
    DropTrailingDot(key);
    DirCacheEntry* child = FindChild(dir, key.c_str());
    if (child) name = child->host_name;
    return child;
}

DirCacheEntry* DirectoryCache::WalkToDirectory(const std::string& path, std::string& host, bool& fits) {
    fits = true;
    // last_complete_ needs no update here: each full walk either replaces the remembered path or
    // invalidates it, so the flag still belongs to this one.
    if (last_valid_ && path == last_path_) {
        host = last_host_;
        return last_node_;
    }
    last_complete_ = true;
    DirCacheEntry* node = root_.get();
    host = base_;
    if (!node->listed) ReadHostListing(node, base_);
    // A path that does not start with the base is taken as relative to it.
    std::string rest = path.compare(0, base_.size(), base_) == 0 ? path.substr(base_.size()) : path;
    bool mapping = true;   // after a name the cache does not know, later ones pass unchanged
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos) slash = rest.size();
        std::string comp = rest.substr(pos, slash - pos);
        if (!comp.empty()) {
            DirCacheEntry* child = mapping ? LookupShortName(node, comp) : nullptr;
            host += comp;
            if (child) {
                if (child->is_directory) {
                    node = child;
                    if (!node->listed) ReadHostListing(node, host);
                } else {
                    mapping = false;   // a file: nothing below it
                }
            } else {
                mapping = false;
            }
        }
        if (slash < rest.size()) host += '/';
        pos = slash + 1;
    }
    last_complete_ = mapping;
    // PATH_MAX counts the terminating zero, so a text of exactly that length is already too long.
    // Such a walk is not remembered, which is why the shortcut above can report that the path
    // fits.
    if (host.size() >= PATH_MAX) {
        fits = false;
        last_valid_ = false;
        return node;
    }
    last_path_ = path;
    last_host_ = host;
    last_node_ = node;
    last_valid_ = true;
    return node;
}

bool DirectoryCache::ToHostPath(const std::string& path, std::string& host) {
    bool fits = true;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        WalkToDirectory(path, host, fits);
    } else {
        DirCacheEntry* dir = WalkToDirectory(path.substr(0, slash + 1), host, fits);
        std::string last = path.substr(slash + 1);
        // After an unknown directory name the reached node does not hold the last component.
        if (last_complete_) LookupShortName(dir, last);
        host += last;
    }
    // The host path is returned without a closing slash, except for "/" itself.
    if (host.size() > 1 && host.back() == '/') host.pop_back();
    return fits && host.size() < PATH_MAX;
}

void DirectoryCache::ForgetDirectory(const std::string& path, bool parent) {
    std::string host;
    bool fits = true;
    DirCacheEntry* dir = nullptr;
    if (parent) {
        const size_t slash = path.rfind('/');
        dir = WalkToDirectory(slash == std::string::npos ? base_ : path.substr(0, slash + 1), host, fits);
    } else {
        dir = WalkToDirectory(path, host, fits);
    }
    // Clearing the children below frees whole subtrees, and the remembered node may lie in one of
    // them.
    ForgetLastWalk();
    if (!dir) return;
    dir->children.clear();
    dir->by_short_name.clear();
    // Numbering starts afresh with the next reading, so "~N" names can come out differently then.
    dir->generated.reset();
    dir->listed = false;
}

DirCacheEntry* DirectoryCache::ParentOf(const std::string& path, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return nullptr;
    std::string host;
    bool fits = true;
    DirCacheEntry* dir = WalkToDirectory(path.substr(0, slash + 1), host, fits);
    // In a directory the cache does not know yet, the reached node is some ancestor.
    if (!dir || !fits || !last_complete_) return nullptr;
    name = path.substr(slash + 1);
    return dir;
}

void DirectoryCache::NoteNewFile(const std::string& path, bool check) {
    std::string name;
    DirCacheEntry* dir = ParentOf(path, name);
    if (!dir || name.empty()) return;
    if (check && FindChild(dir, name.c_str())) return;
    InsertChild(dir, name.c_str(), false);
    ForgetLastWalk();
}

void DirectoryCache::NoteRemovedFile(const std::string& path) {
    std::string name;
    DirCacheEntry* dir = ParentOf(path, name);
    if (!dir) return;
    DropTrailingDot(name);
    const auto it = dir->by_short_name.find(name);
    if (it == dir->by_short_name.end() || dir->children[it->second]->is_directory) return;
    // Only files get this far and the remembered node is always a directory, so the last walk
    // stays valid.
    RemoveChild(dir, it->second);
}

bool DirectoryCache::OpenListing(const std::string& path, NameFilter filter, const char* pattern,
                                 uint16_t& slot, uint16_t& generation) {
    std::string host;
    bool fits = true;
    DirCacheEntry* dir = WalkToDirectory(path, host, fits);
    // A directory the cache does not know (or a file) has no listing of its own.
    if (!fits || !dir || !dir->listed || !last_complete_) return false;

    unsigned chosen = DIRCACHE_SNAPSHOTS;
    for (unsigned i = 0; i < DIRCACHE_SNAPSHOTS; ++i) {
        // The search for a free slot starts behind the one handed out last, so a slot just freed
        // is not taken again while others are free.
        const unsigned s = (next_free_ + i) % DIRCACHE_SNAPSHOTS;
        if (!snapshots_[s].used) { chosen = s; break; }
    }
    if (chosen == DIRCACHE_SNAPSHOTS) {
        // Every slot holds a search: give up only the one left alone the longest.
        chosen = 0;
        for (unsigned s = 1; s < DIRCACHE_SNAPSHOTS; ++s)
            if (snapshots_[s].last_use < snapshots_[chosen].last_use) chosen = s;
    }
    next_free_ = static_cast<uint16_t>((chosen + 1) % DIRCACHE_SNAPSHOTS);

    Snapshot& snap = snapshots_[chosen];
    snap.items.clear();
    // clear() alone would keep the memory, and with 2048 slots old large listings would add up.
    snap.items.shrink_to_fit();
    for (const auto& child : dir->children) {
        if (filter && !filter(child->short_name, pattern)) continue;
        Snapshot::Item item{};
        std::memcpy(item.short_name, child->short_name, sizeof(item.short_name));
        item.is_directory = child->is_directory;
        snap.items.push_back(item);
    }
    std::stable_sort(snap.items.begin(), snap.items.end(),
                     [](const Snapshot::Item& a, const Snapshot::Item& b) {
                         if (a.is_directory != b.is_directory) return a.is_directory;
                         return CompareBytes(a.short_name, b.short_name) < 0;
                     });
    snap.next = 0;
    snap.used = true;
    // Zero is skipped when the counter wraps, as it is the value a slot holds before its first
    // use.
    if (++generation_ == 0) generation_ = 1;
    snap.generation = generation_;
    snap.last_use = ++use_clock_;
    slot = static_cast<uint16_t>(chosen);
    generation = snap.generation;
    return true;
}

bool DirectoryCache::NextListed(uint16_t slot, uint16_t generation, std::string& short_name) {
    if (slot >= DIRCACHE_SNAPSHOTS) return false;
    Snapshot& snap = snapshots_[slot];
    if (!snap.used || snap.generation != generation) return false;
    if (snap.next >= snap.items.size()) {
        // The slot is free from here on, and asking again with the same generation still returns
        // false.
        snap.used = false;
        snap.items.clear();
        snap.items.shrink_to_fit();
        return false;
    }
    short_name = snap.items[snap.next++].short_name;
    // Each name fetched renews the slot's age, so a search that keeps going is not the first to be
    // given up when the slots run out.
    snap.last_use = ++use_clock_;
    return true;
}

unsigned DirectoryCache::SnapshotsInUse() const {
    unsigned n = 0;
    for (const Snapshot& s : snapshots_) n += s.used ? 1 : 0;
    return n;
}
