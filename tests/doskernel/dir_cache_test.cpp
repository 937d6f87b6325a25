#include "doskernel/dir_cache.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hostdir_support.h"

namespace {

bool Exact(const char* name, const char* pattern) { return std::strcmp(name, pattern) == 0; }
bool Any(const char*, const char*) { return true; }

std::vector<std::string> ListAll(DirectoryCache& cache, const std::string& dir) {
    uint16_t slot = 0, gen = 0;
    std::vector<std::string> names;
    if (!cache.OpenListing(dir, Any, "", slot, gen)) {
        ADD_FAILURE() << "cannot list " << dir;
        return names;
    }
    for (std::string n; cache.NextListed(slot, gen, n);) names.push_back(n);
    return names;
}

// The host names of the fixture, with the short name each must get. Names that compete for one
// short name get theirs in the host's listing order, so those are checked as groups.
struct Fixed { const char* host; const char* dos; };
const Fixed kFixed[] = {
    {"readme.txt", "README.TXT"},
    {"archive.tar.gz", "ARCHIV~1.GZ"},         // more than 3 after the dot: numbered
    {"a.b.c", "A~1.C"},                        // a second dot: numbered, extension from the last
    {".bashrc", "BASHRC~1"},
    {"name with spaces", "NAMEWI~1"},          // blanks removed: numbered
    {"FOO.", "FOO"},
    {"a[1].txt", "A_1_~1.TXT"},                // brackets would never open: replaced, numbered
    {"M\xc3\xbcller.txt", "M__LLE~1.TXT"},     // UTF-8 bytes the kernel refuses
    {"x\xe5y.txt", "X\xe5Y.TXT"},              // E5h is accepted and kept as it is
    {"\xa0\xbd\xf6.com", "\xa0\xbd\xf6.COM"},  // so are A0h, BDh and F6h
    {"linkdir", "LINKDIR"},                    // a symlink to a directory elsewhere
};
struct Group { std::vector<std::string> hosts; std::set<std::string> dos; };
std::vector<Group> Groups() {
    Group program;
    for (int i = 1; i <= 10; ++i) program.hosts.push_back("Program Files " + std::to_string(i));
    for (int i = 1; i <= 9; ++i) program.dos.insert("PROGRA~" + std::to_string(i));
    program.dos.insert("PROGR~10");
    return {
        {{"Letter.doc", "LETTER.DOC"}, {"LETTER.DOC", "LETTER~1.DOC"}},
        {{"Long File Name.txt", "longfi~1.txt"}, {"LONGFI~1.TXT", "LONGFI~2.TXT"}},
        program,
    };
}

class DirCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Fixed& f : kFixed)
            if (std::strcmp(f.host, "linkdir")) dir.WriteFile(f.host, std::string("data of ") + f.host);
        for (const Group& g : Groups())
            for (const std::string& h : g.hosts) dir.WriteFile(h, "data of " + h);
        elsewhere.WriteFile("Inside Link.txt", "through the link");
        ASSERT_EQ(symlink(elsewhere.Path().c_str(), (dir.Path() + "linkdir").c_str()), 0);
        cache.SetRoot(dir.Path());
    }
    std::string Host(const std::string& dos_path) {
        std::string host;
        EXPECT_TRUE(cache.ToHostPath(dir.Path() + dos_path, host)) << dos_path;
        return host;
    }

    HostScratchDir dir, elsewhere;
    DirectoryCache cache;
};

TEST_F(DirCacheTest, ListsEveryHostNameUnderAnOpenableShortName) {
    const std::vector<std::string> listed = ListAll(cache, dir.Path());
    std::multiset<std::string> got(listed.begin(), listed.end());
    std::multiset<std::string> want;
    for (const Fixed& f : kFixed) want.insert(f.dos);
    for (const Group& g : Groups()) want.insert(g.dos.begin(), g.dos.end());
    EXPECT_EQ(got, want);   // no "." or ".." in the root, no name twice

    for (const Fixed& f : kFixed) EXPECT_EQ(Host(f.dos), dir.Path() + f.host) << f.dos;
    // Each short name of a group leads to a different one of its host names.
    for (const Group& g : Groups()) {
        std::set<std::string> hosts;
        for (const std::string& s : g.dos) hosts.insert(Host(s));
        std::set<std::string> want_hosts;
        for (const std::string& h : g.hosts) want_hosts.insert(dir.Path() + h);
        EXPECT_EQ(hosts, want_hosts);
    }
    // Directories first, then ascending short names.
    EXPECT_EQ(listed.front(), "LINKDIR");
    for (size_t i = 2; i < listed.size(); ++i)
        EXPECT_LT(std::strcmp(listed[i - 1].c_str(), listed[i].c_str()), 0) << listed[i];
}

TEST_F(DirCacheTest, FollowsASymlinkAndListsDotsBelowTheRoot) {
    EXPECT_EQ(Host("LINKDIR/INSIDE~1.TXT"), dir.Path() + "linkdir/Inside Link.txt");
    const std::vector<std::string> inside = ListAll(cache, dir.Path() + "LINKDIR/");
    EXPECT_EQ(inside, (std::vector<std::string>{".", "..", "INSIDE~1.TXT"}));
    // A name the cache does not know passes unchanged, and so does everything below it.
    EXPECT_EQ(Host("NEWDIR/README.TXT"), dir.Path() + "NEWDIR/README.TXT");
    EXPECT_EQ(Host("README.TXT/X"), dir.Path() + "readme.txt/X");
}

TEST_F(DirCacheTest, SeesHostChangesOnlyWhenForgottenOrNoted) {
    ListAll(cache, dir.Path());
    dir.WriteFile("Added Later.txt", "x");
    auto has = [&](const char* name) {
        for (const std::string& n : ListAll(cache, dir.Path())) if (n == name) return true;
        return false;
    };
    EXPECT_FALSE(has("ADDEDL~1.TXT"));
    cache.ForgetDirectory(dir.Path() + "README.TXT", false);
    EXPECT_TRUE(has("ADDEDL~1.TXT"));

    dir.WriteFile("NEW.TXT", "y");
    cache.NoteNewFile(dir.Path() + "NEW.TXT", true);
    cache.NoteNewFile(dir.Path() + "NEW.TXT", true);   // checked: not listed twice
    int count = 0;
    for (const std::string& n : ListAll(cache, dir.Path())) count += n == "NEW.TXT";
    EXPECT_EQ(count, 1);

    cache.Flush();
    dir.WriteFile("After Flush.txt", "z");
    cache.Flush();
    EXPECT_TRUE(has("AFTERF~1.TXT"));
}

TEST_F(DirCacheTest, ASearchKeepsItsSnapshot) {
    uint16_t slot = 0, gen = 0;
    ASSERT_TRUE(cache.OpenListing(dir.Path(), Any, "", slot, gen));
    std::string first;
    ASSERT_TRUE(cache.NextListed(slot, gen, first));
    dir.WriteFile("zzz.txt", "late");
    cache.ForgetDirectory(dir.Path() + "README.TXT", false);
    std::vector<std::string> rest;
    for (std::string n; cache.NextListed(slot, gen, n);) rest.push_back(n);
    EXPECT_EQ(rest.size() + 1, ListAll(cache, dir.Path()).size() - 1);   // ZZZ.TXT came later
    EXPECT_FALSE(cache.NextListed(slot, gen, first));   // the slot is free again
}

TEST_F(DirCacheTest, RunningOutOfSnapshotsGivesUpOnlyTheOldestAbandonedSearch) {
    uint16_t running = 0, running_gen = 0;
    ASSERT_TRUE(cache.OpenListing(dir.Path(), Any, "", running, running_gen));
    std::vector<std::string> seen;
    std::string name;
    ASSERT_TRUE(cache.NextListed(running, running_gen, name));
    seen.push_back(name);

    // Existence tests abandoned after their one answer fill every other slot, then more come.
    std::vector<std::pair<uint16_t, uint16_t>> abandoned;
    for (unsigned i = 0; i < DIRCACHE_SNAPSHOTS + 40; ++i) {
        if (i == DIRCACHE_SNAPSHOTS / 2) {   // the running search goes on meanwhile
            ASSERT_TRUE(cache.NextListed(running, running_gen, name));
            seen.push_back(name);
        }
        uint16_t s = 0, g = 0;
        ASSERT_TRUE(cache.OpenListing(dir.Path(), Exact, "README.TXT", s, g));
        abandoned.push_back({s, g});
    }
    EXPECT_EQ(cache.SnapshotsInUse(), DIRCACHE_SNAPSHOTS);
    for (std::string n; cache.NextListed(running, running_gen, n);) seen.push_back(n);
    EXPECT_EQ(seen, ListAll(cache, dir.Path()));

    // The first abandoned searches gave up their slots; a reused slot ends them, never lists
    // another search's names.
    EXPECT_FALSE(cache.NextListed(abandoned[0].first, abandoned[0].second, name));
    // The newest still holds its single entry: an exact name keeps one entry, not the directory.
    const auto& last = abandoned.back();
    ASSERT_TRUE(cache.NextListed(last.first, last.second, name));
    EXPECT_EQ(name, "README.TXT");
    EXPECT_FALSE(cache.NextListed(last.first, last.second, name));
}

// Whichever of a literal "~1" name and a long name comes first, both keep a name of their own.
TEST(DirCacheTildeNames, ALiteralTildeNameAndAGeneratedOneNeverCollide) {
    const char* orders[2][2] = {{"longfi~1.txt", "Long File Name.txt"},
                                {"Long File Name.txt", "longfi~1.txt"}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order[0]);
        HostScratchDir dir;
        dir.WriteFile(order[0], "first");
        DirectoryCache cache;
        cache.SetRoot(dir.Path());
        dir.WriteFile(order[1], "second");
        cache.NoteNewFile(dir.Path() + order[1], true);
        const std::vector<std::string> listed = ListAll(cache, dir.Path());
        EXPECT_EQ(listed, (std::vector<std::string>{"LONGFI~1.TXT", "LONGFI~2.TXT"}));
        std::string one, two;
        ASSERT_TRUE(cache.ToHostPath(dir.Path() + "LONGFI~1.TXT", one));
        ASSERT_TRUE(cache.ToHostPath(dir.Path() + "LONGFI~2.TXT", two));
        EXPECT_EQ(one, dir.Path() + order[0]);
        EXPECT_EQ(two, dir.Path() + order[1]);
    }
}

TEST(DirCacheLongPaths, HostPathsLongerThanOldBuffersAndBeyondTheHostLimit) {
    HostScratchDir dir;
    std::string base = dir.Path();
    while (base.size() < 300) {
        base += std::string(60, 'b') + "/";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    const std::string d1(200, 'L'), d2(200, 'm');
    ASSERT_EQ(mkdir((base + d1).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + d1 + "/" + d2).c_str(), 0755), 0);
    const std::string file = base + d1 + "/" + d2 + "/Final File.txt";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    DirectoryCache cache;
    cache.SetRoot(base);
    // 200 upper-case Ls: the plain name is too long, so it is numbered.
    std::string host;
    ASSERT_TRUE(cache.ToHostPath(base + "LLLLLL~1/MMMMMM~1/FINALF~1.TXT", host));
    EXPECT_EQ(host, file);
    EXPECT_GT(host.size(), 700u);

    std::string deep = base;
    while (deep.size() < PATH_MAX + 10) deep += "ABCDEFGH/";
    EXPECT_FALSE(cache.ToHostPath(deep + "X", host));
}

}  // namespace
