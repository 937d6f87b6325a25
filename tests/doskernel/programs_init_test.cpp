// The DOS programs' registration: their files on Z: in order, each naming its own program, and
// their message texts, of which a language file's earlier text wins.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "doskernel/dos_files.h"
#include "doskernel/programs_init.h"
#include "machine/config_support.h"
#include "machine/messages.h"
#include "machine/program_support.h"
#include "machine/programs.h"

namespace {

TEST(ProgramsInit, FilesInOrderAndMessagesUnlessAlreadyGiven) {
    ScratchDir dir;
    const std::string lang = dir.Write("de.lng", ":PROGRAM_MOUNT_STATUS_1\nLaufwerke:\n\n.\n");
    GuestProcess guest("[velmor]\nlanguage=" + lang + "\n");   // the DOS module registers the programs

    const char* const files[] = {"MOUNT.COM", "MEM.COM", "LOADFIX.COM", "RESCAN.COM",
                                 "INTRO.COM", "BOOT.COM", "IMGMOUNT.COM", "KEYB.COM"};
    // CONFIG.COM comes with the machine, MIXER.COM with the mixer, then the DOS programs.
    const uint8_t first = PROGRAMS_FileImage("CONFIG.COM")[0x13] + 1;
    ASSERT_NE(PROGRAMS_FileImage("MIXER.COM"), nullptr);
    EXPECT_EQ(PROGRAMS_FileImage("MIXER.COM")[0x13], first);
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(files[i]);
        const uint8_t* image = PROGRAMS_FileImage(files[i]);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image[0x13], first + 1 + i);
        EXPECT_EQ(image[0x0C], PROGRAMS_CallbackNumber);
        EXPECT_TRUE(DOS_FileExists((std::string("Z:\\") + files[i]).c_str()));
    }
    EXPECT_STREQ(MSG_Lookup("PROGRAM_MOUNT_STATUS_1"), "Laufwerke:\n");
    EXPECT_STREQ(MSG_Lookup("PROGRAM_MOUNT_STATUS_2"), "Drive %c is mounted as %s\n");
    EXPECT_STREQ(MSG_Lookup("MSCDEX_ERROR_MULTIPLE_CDROMS"),
                 "MSCDEX: Failure: Drive-letters of multiple CDRom-drives have to be continuous.\n");
    EXPECT_STREQ(MSG_Lookup("PROGRAM_BOOT_UNABLE"), "Unable to boot off of drive %c");
    EXPECT_STREQ(MSG_Lookup("PROGRAM_KEYB_INVCPFILE"), "None or invalid codepage file for layout %s\n\n");
    for (const char* key : {"PROGRAM_INTRO", "PROGRAM_INTRO_MOUNT_OTHER", "PROGRAM_INTRO_CDROM",
                            "PROGRAM_INTRO_SPECIAL", "PROGRAM_IMGMOUNT_SPECIFY2", "PROGRAM_MEM_UPPER",
                            "PROGRAM_LOADFIX_DEALLOCALL", "PROGRAM_RESCAN_SUCCESS"}) {
        EXPECT_STRNE(MSG_Lookup(key), MSG_NOT_FOUND) << key;
    }
}

// The mount example boxes are drawn with line characters: every line of a box, colour codes
// taken out, is as wide as its top edge.
TEST(ProgramsInit, MountExampleBoxesAreClosed) {
    GuestProcess guest("");
    for (const char* key : {"PROGRAM_INTRO_MOUNT_WINDOWS", "PROGRAM_INTRO_MOUNT_OTHER"}) {
        SCOPED_TRACE(key);
        std::vector<std::string> lines(1);
        for (const char* c = MSG_Lookup(key); *c; ++c) {
            if (*c == '\033') {
                while (*c && !std::isalpha(static_cast<unsigned char>(*c))) ++c;
                if (!*c) break;
            } else if (*c == '\n') {
                lines.emplace_back();
            } else {
                lines.back() += *c;
            }
        }
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_TRUE(lines.back().empty());
        lines.pop_back();
        EXPECT_EQ(static_cast<uint8_t>(lines.front().front()), 0xC9);
        EXPECT_EQ(static_cast<uint8_t>(lines.back().back()), 0xBC);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.size(), lines.front().size()) << line;
            EXPECT_LE(line.size(), 80u);
        }
    }
}

}  // namespace
