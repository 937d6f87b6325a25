// The memory managers as DOS programs meet them: nasm programs call XMS, EMS and the upper
// memory functions in the built program and write every answer as rows of AX, BX, CX, DX to a
// file on C:, compared with tables of expected rows; MEM and LH run over the same managers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/velmor_exec_support.h"

namespace {

// Runs small guest programs in a real velmor process and checks the register values they leave in
// files. Each test builds a Host, a scratch directory with its own velmor.conf, and RunBatch
// starts velmor there as a child on a batch file. Once the child has ended, the .DAT files are
// read back as Rows and compared with Expect tables through CheckRows, while MEM's redirected text
// is searched with MemLine. Results must be read before the Host goes out of scope, because its
// destructor deletes the whole directory.
class Host {
public:
    // mkdtemp overwrites the X's in its argument, so the template has to be a writable array. The
    // configuration stream is a temporary that closes at the end of its statement, so the settings
    // are written out before RunBatch can start velmor.
    explicit Host(const std::string& dos_settings) {
        char tmpl[] = "/tmp/velmor-mm-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/home");
        std::filesystem::create_directories(root_ + "/dos");
        std::ofstream(root_ + "/velmor.conf") << "[dos]\n" << dos_settings;
    }
    ~Host() { std::filesystem::remove_all(root_); }
    std::string Dos() const { return root_ + "/dos"; }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(Dos() + "/" + name, std::ios::binary) << bytes;
    }
    void Program(const std::string& name, const char* binary) const {
        Write(name, FileText(std::string(VELMOR_GUEST_DIR) + "/bios/" + binary));
    }
    std::string Read(const std::string& name) const { return FileText(Dos() + "/" + name); }
    // A file that cannot be opened yields a nine-character marker instead of an empty string. As
    // Rows it counts as one row (9 / 8), so the exact row counts in the tests reject it.
    static std::string FileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "<missing>";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs RUN.BAT with C: on the DOS directory; false when velmor had not ended in time.
    bool RunBatch(const std::string& lines, int* code, std::string* log = nullptr, int seconds = 30) const {
        Write("RUN.BAT", "@echo off\r\n" + lines);
        const std::string log_path = root_ + "/velmor.out";
        const pid_t pid = fork();
        if (pid == 0) {
            // Both streams are duplicates of one descriptor and share its file offset, so stdout
            // and stderr append to the log instead of overwriting each other.
            const int out = creat(log_path.c_str(), 0644);
            dup2(out, 1);
            dup2(out, 2);
            close(0);
            // _exit ends the forked copy of the test without running its exit handlers or flushing
            // stdio buffers inherited from the parent a second time.
            if (chdir(root_.c_str()) != 0) _exit(126);
            ExecVelmor({"-exit", Dos() + "/RUN.BAT"},
                       {"HOME=" + root_ + "/home", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                        "VLM_TEST_STARTUP_PICTURE_MS=0", "PATH=/usr/bin:/bin"});
        }
        // On a timeout the log is left unread and *log keeps its old value.
        if (!WaitVelmor(pid, seconds, code)) return false;
        if (log) *log = FileText(log_path);
        return true;
    }

private:
    std::string root_;
};

// Rows of four words as the programs write them.
struct Rows {
    explicit Rows(const std::string& bytes) : data(bytes) {}
    // A trailing partial row is not counted.
    size_t size() const { return data.size() / 8; }
    // Words are little-endian: row 3, field 1 is at bytes 26 and 27. The casts to uint8_t stop a
    // negative char such as AAh from sign-extending over the high byte. Nothing is range-checked
    // here, so callers compare with the data size first.
    uint16_t Word(size_t row, unsigned field) const {
        const size_t at = row * 8 + field * 2;
        return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8);
    }
    std::string data;
};

// The order carries meaning: AX to DX are the word positions within a row, and the byte halves
// follow in low, high pairs so that FieldOf can compute the word they belong to.
enum Field { AX, BX, CX, DX, AL, AH, BL, BH };

struct Expect {
    size_t row;
    Field field;
    uint16_t value;
    const char* what;
};

// Byte fields map to their word by (f - AL) / 2: BH is 7, so (7 - 4) / 2 = 1 selects BX, and the
// shift takes its high half.
uint16_t FieldOf(const Rows& rows, size_t row, Field f) {
    const uint16_t word = rows.Word(row, f < AL ? f : (f - AL) / 2);
    if (f < AL) return word;
    return (f == AL || f == BL) ? (word & 0xff) : (word >> 8);
}

void CheckRows(const Rows& rows, const std::vector<Expect>& table) {
    for (const Expect& e : table) {
        // A fatal failure returns from CheckRows only; the calling test goes on. That is why the
        // tests assert the row count themselves beforehand.
        ASSERT_LT(e.row, rows.size()) << e.what;
        EXPECT_EQ(FieldOf(rows, e.row, e.field), e.value) << "row " << e.row << ": " << e.what;
    }
}

// The answers of the XMS program that do not depend on upper memory (rows 0-24).
const std::vector<Expect> kXmsRows = {
    {0, AX, 0x0080, "4300h: installed"},
    {1, AX, 0x0300, "version 3.00"}, {1, BX, 0x0301, "driver 3.01"}, {1, DX, 0, "no HMA"},
    {2, AX, 4, "a 1 KB block takes one 4 KB page"},
    {3, AX, 1, "0Eh"}, {3, BH, 0, "not locked"}, {3, BL, 48, "48 handles free"}, {3, DX, 1, "size 1 KB"},
    {4, BH, 255, "256 locks leave 255"},
    {5, AX, 0, "the 256th unlock fails"}, {5, BL, 0xaa, "not locked"}, {5, DX, 255, "255 unlocks succeeded"},
    {6, AX, 0, "a locked block is not freed"}, {6, BL, 0xab, "block is locked"},
    {7, AX, 1, "unlocked, it is freed"},
    {8, AX, 1, "a zero-size block locks"}, {8, BX, 0, "at address 0"}, {8, DX, 0, "at address 0"},
    {9, AX, 1, "the zero-size block frees"},
    {10, AX, 0, "the 64 KB block's data survived freeing the empty one and a new allocation"},
    {11, AX, 0, "8Fh with 64 MB fails"}, {11, BL, 0xa0, "no free extended memory"},
    {12, AX, 0x6953, "the data is intact"}, {12, DX, 64, "the size is unchanged"},
    {13, AX, 0, "89h with 64 MB fails"}, {13, BL, 0xa0, "no free extended memory"},
    {14, AX, 1, "a zero-length move between conventional sides"},
    {15, AX, 0, "a move past the block's end"}, {15, BL, 0xa7, "invalid length"},
    {16, AX, 0, "a conventional side reaching 110000h"}, {16, BL, 0xa7, "invalid length"},
    {17, AX, 1, "a conventional side ending at 10FFEFh"},
    {18, AX, 0, "the fiftieth allocation"}, {18, BL, 0xa1, "no free handles"}, {18, DX, 49, "49 handles"},
    {19, AX, 1, "04h"}, {19, BL, 0, "04h"},
    {20, AX, 0, "07h: A20 off"},
    {21, AX, 0x1234, "FFFF:0500 wraps to 0000:04F0 with A20 off"},
    {22, AX, 1, "03h"},
    {23, AX, 1, "07h: A20 on"},
    {24, AX, 0x1234, "FFFF:0500 is its own memory with A20 on"},
};

// Returns the whole line holding the first occurrence of key, leading spaces included, or an empty
// string when there is none. On the first line rfind gives npos, and adding 1 wraps it to 0, the
// start of the text.
std::string MemLine(const std::string& mem, const std::string& key) {
    const size_t at = mem.find(key);
    if (at == std::string::npos) return "";
    const size_t start = mem.rfind('\n', at) + 1;
    return mem.substr(start, mem.find('\r', at) - start);
}

// stoi skips the leading spaces and stops at the unit, so "        63 Kb free" gives 63. A missing
// line gives -1, which fails the lower-bound checks without stoi throwing on empty text.
int Kb(const std::string& line) { return line.empty() ? -1 : std::stoi(line); }

TEST(MemoryManagers, XmsAnswersAndUpperMemoryWithLoadHigh) {
    Host host("xms=true\nems=true\numb=true\n");
    host.Program("XMS.COM", "xms_calls.bin");
    host.Program("TSR.COM", "tsr_psp.bin");
    int code = -1;
    // The order matters: the first MEM shows upper memory untouched, the second shows it with the
    // program resident, and the last plain load shows whether LH put the allocation state back.
    ASSERT_TRUE(host.RunBatch("xms\r\nmem > mem1.txt\r\nlh tsr\r\nmem > mem2.txt\r\ntsr\r\n", &code));
    EXPECT_EQ(code, 0);
    const Rows rows(host.Read("XMS.DAT"));
    ASSERT_EQ(rows.size(), 30u) << host.Read("XMS.DAT");
    CheckRows(rows, kXmsRows);
    // D001h to DFFFh is FFFh paragraphs, or 65520 bytes, which MEM rounds down to the 63 Kb
    // expected below.
    CheckRows(rows, {
        {25, AX, 0, "10h: no block of FFFFh paragraphs"}, {25, BL, 0xb0, "a smaller one exists"},
        {25, DX, 0x0fff, "D001h-DFFFh: the frame at E000h stays out"},
        {26, AX, 1, "the largest block"}, {26, BX, 0xd001, "at D001h"},
        {27, AX, 0, "then nothing"}, {27, BL, 0xb1, "no upper memory left"}, {27, DX, 0, "largest 0"},
        {28, AX, 1, "11h releases it"},
        {29, AX, 0, "11h where no block is"}, {29, BL, 0xb1, "no such block"},
    });

    const std::string mem1 = host.Read("MEM1.TXT"), mem2 = host.Read("MEM2.TXT");
    EXPECT_EQ(MemLine(mem1, "upper"), "        63 Kb free upper memory in 1 blocks (largest UMB 63 Kb)") << mem1;
    EXPECT_GT(Kb(MemLine(mem1, "extended")), 10000) << mem1;
    EXPECT_GT(Kb(MemLine(mem1, "expanded")), 10000) << mem1;

    // Two rows of six words: after LH, then loaded plainly.
    const Rows tsr(host.Read("TSR.DAT"));
    ASSERT_EQ(tsr.data.size(), 24u);
    // These rows have six words, not four, so the lookup stays on row 0 and lets the field number
    // run on: word(1, 4) is field 10, at byte 20. The exact size check above keeps this in bounds.
    auto word = [&](size_t row, unsigned n) { return tsr.Word(0, static_cast<unsigned>(row * 6 + n)); };
    const uint16_t psp = word(0, 0), env = word(0, 1);
    EXPECT_GE(psp, 0xd001) << "LH loads the program into upper memory";
    EXPECT_GE(env, 0xd001) << "and its environment";
    const unsigned resident = 0x20;   // what the program keeps
    // Each of the two blocks costs one extra paragraph for its DOS memory control block.
    const unsigned taken = resident + 1u + word(0, 3) + 1u;
    // 64 paragraphs make 1 Kb. If word 3 were 40h, taken would be 32 + 1 + 64 + 1 = 98, and (4095
    // - 98) / 64 leaves 62.
    const int left = static_cast<int>((0xfffu - taken) / 64);
    EXPECT_EQ(MemLine(mem2, "upper"), "        " + std::to_string(left) + " Kb free upper memory in 1 blocks (largest UMB " +
                                          std::to_string(left) + " Kb)") << mem2;
    EXPECT_EQ(word(0, 4), 0x80) << "LH runs the line upper memory first";
    EXPECT_EQ(word(0, 5), 1) << "with the upper chain linked";
    EXPECT_LT(word(1, 0), 0xa000) << "without LH the program loads low";
    EXPECT_EQ(word(1, 4), 0) << "the strategy is back";
    EXPECT_EQ(word(1, 5), 0) << "the link state is back";
}

// Without upper memory the UMB functions are not there and LH runs the line in low memory; without
// XMS nothing answers the multiplex call and MEM shows no extended line.
TEST(MemoryManagers, MemAndLoadHighWithoutTheManagers) {
    {
        Host host("xms=true\nems=false\numb=false\n");
        host.Program("XMS.COM", "xms_calls.bin");
        host.Program("TSR.COM", "tsr_psp.bin");
        int code = -1;
        ASSERT_TRUE(host.RunBatch("xms\r\nmem > mem.txt\r\nlh tsr\r\n", &code));
        const Rows rows(host.Read("XMS.DAT"));
        // The 25 common rows plus a single refused 10h call.
        ASSERT_EQ(rows.size(), 26u);
        CheckRows(rows, kXmsRows);
        CheckRows(rows, {{25, AX, 0, "10h"}, {25, BL, 0x80, "not implemented with umb off"}});
        const std::string mem = host.Read("MEM.TXT");
        EXPECT_EQ(MemLine(mem, "upper"), "") << mem;
        EXPECT_EQ(MemLine(mem, "expanded"), "") << mem;
        EXPECT_GT(Kb(MemLine(mem, "extended")), 10000) << mem;
        EXPECT_LT(Rows(host.Read("TSR.DAT")).Word(0, 0), 0xa000) << "LH without upper memory loads low";
    }
    {
        Host host("xms=false\nems=false\numb=true\n");
        int code = -1;
        ASSERT_TRUE(host.RunBatch("mem > mem.txt\r\n", &code));
        const std::string mem = host.Read("MEM.TXT");
        // Proves that MEM ran and its output was captured; without it, the empty results expected
        // below would also come from a missing file.
        EXPECT_NE(MemLine(mem, "conventional"), "") << mem;
        EXPECT_EQ(MemLine(mem, "extended"), "") << mem;
        EXPECT_EQ(MemLine(mem, "upper"), "") << "no XMS, no upper memory: " << mem;
    }
}

// The EMS program's rows that hold with and without upper memory (all but row 20).
const std::vector<Expect> kEmsRows = {
    {0, AX, 0, "\"EMMXXXX0\" at vector 67h's segment:000Ah"},
    {1, AX, 6, "IOCTL 00h"}, {1, BX, 0x0023, "IOCTL 00h word"}, {1, CX, 0, "IOCTL 00h dword"},
    {2, AX, 6, "IOCTL 01h"}, {2, BX, 1, "IOCTL 01h: the import structure and word 1"},
    {3, AX, 2, "IOCTL 02h"}, {3, BX, 0x0004, "version 4.0"},
    {4, AH, 0x89, "43h with BX = 0"},
    {5, AH, 0, "5Ah with BX = 0"}, {6, AH, 0, "4Ch"}, {6, BX, 0, "an empty handle"},
    {7, AX, 0xaaaa, "the first handle's page"}, {7, BX, 0xbbbb, "the second handle's page"},
    {8, AH, 0, "page FFFFh unmaps"}, {9, BX, 0xffff, "4Eh 00h shows no handle"}, {9, CX, 0xffff, "and no page"},
    {10, AH, 0, "45h on handle 0"}, {11, AH, 0, "4Ch"}, {11, BX, 0, "handle 0 has no pages"},
    {12, AH, 0x8d, "47h twice"}, {13, AH, 0x8e, "48h without 47h"},
    {14, AH, 0x8a, "20000 bytes at page 1, 3000h, with 2 pages"}, {15, AH, 0, "with 3 pages"},
    {16, AH, 0x96, "a length of FFFFC000h"},
    {17, AH, 0, "54h 01h finds \"ABC\""}, {18, AH, 0, "58h 01h"}, {18, CX, 4, "four frame pages"},
    {19, AH, 0x8b, "segment EFFFh is not on a 16 KB boundary"},
    {21, AH, 0, "segment E400h"}, {22, AH, 0, "45h on a mapped handle"},
    {23, AX, 1, "XMS moved the block"}, {23, DX, 0, "writes through the frame did not reach the XMS block"},
};

TEST(MemoryManagers, EmsAnswersWithAndWithoutUpperMemory) {
    for (const bool umb : {true, false}) {
        SCOPED_TRACE(umb ? "umb" : "no umb");
        // XMS stays on in both runs because row 23 has XMS move a block.
        Host host(umb ? "xms=true\nems=true\numb=true\n" : "xms=true\nems=true\numb=false\n");
        host.Program("EMS.COM", "ems_calls.bin");
        int code = -1;
        ASSERT_TRUE(host.RunBatch("ems\r\n", &code));
        EXPECT_EQ(code, 0);
        const Rows rows(host.Read("EMS.DAT"));
        ASSERT_EQ(rows.size(), 24u) << host.Read("EMS.DAT");
        CheckRows(rows, kEmsRows);
        // Handle numbers and counts are compared within the same row, so the test does not depend
        // on their absolute values.
        EXPECT_EQ(FieldOf(rows, 11, CX), FieldOf(rows, 11, DX)) << "4Bh still counts handle 0";
        EXPECT_EQ(FieldOf(rows, 17, DX), FieldOf(rows, 17, BX)) << "the named handle";
        // Row 20 is left out of the shared table because its answer changes with the setting: 8Bh
        // with umb on, 0 with it off.
        EXPECT_EQ(FieldOf(rows, 20, AH), umb ? 0x8b : 0) << "D000h is upper memory only with umb on";
    }
}

}  // namespace
