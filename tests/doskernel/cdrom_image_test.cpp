// CD images as the CD-ROM extension reads them: plain images of every sector layout, CUE sheets
// (track addresses, refusals, unsafe track names, streams closed), and the audio player's frames
// pulled through a recording sink.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include "bios/disk_image_support.h"
#include "doskernel/cdrom.h"
#include "machine/program_support.h"

namespace {

using namespace disk_support;

// A sector's payload: its number in every byte pair.
std::string Payload(uint32_t sector) {
    std::string s(CD_COOKED_SECTOR, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((sector * 7 + i) & 0xFF);
    return s;
}
std::string Pvd() {
    std::string s(CD_COOKED_SECTOR, '\0');
    s[0] = 1;
    s.replace(1, 5, "CD001");
    s[6] = 1;
    return s;
}

// sectors of sector_size bytes, the payload at header bytes into each, a PVD at sector 16.
void WriteImage(const std::string& path, uint32_t sector_size, uint32_t header, uint32_t sectors) {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t s = 0; s < sectors; ++s) {
        std::string raw(sector_size, '\xEE');
        raw.replace(header, CD_COOKED_SECTOR, s == 16 ? Pvd() : Payload(s));
        out << raw;
    }
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned OpenDescriptors() {
    unsigned n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

class CdImageTest : public testing::Test {
protected:
    GuestProcess guest_;   // a kernel for the DOS-path rule of track names
    ImageDir dir_;
};

TEST_F(CdImageTest, PlainImagesOfEveryLayout) {
    struct Case {
        uint32_t size, header;
        bool mode2;
    } cases[] = {{2048, 0, false}, {2352, 16, false}, {2336, 24, true}, {2352, 24, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size * 100 + c.header);
        const std::string path = dir_.File("plain.img");
        WriteImage(path, c.size, c.header, 40);
        CDROM_Interface_Image image;
        ASSERT_TRUE(image.AttachDevice(path.c_str(), 0));
        ASSERT_EQ(image.Tracks().size(), 2u);
        EXPECT_EQ(image.Tracks()[0].sector_size, c.size);
        EXPECT_EQ(image.Tracks()[0].mode2, c.mode2);
        EXPECT_EQ(image.Tracks()[1].start, 40);
        uint8_t sector[CD_RAW_SECTOR];
        ASSERT_TRUE(image.ReadImageSector(sector, false, 39));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), CD_COOKED_SECTOR), Payload(39));
        EXPECT_FALSE(image.ReadImageSector(sector, false, 40));   // the lead-out holds nothing
        EXPECT_EQ(image.ReadImageSector(sector, true, 3), c.size == CD_RAW_SECTOR);
    }
}

TEST_F(CdImageTest, SparseImageAboveFourGibReadsItsLastSector) {
    const std::string path = dir_.File("big.iso");
    const uint32_t sectors = 2200000;   // 4.5 GB
    MakeSparse(path, uint64_t{sectors} * CD_COOKED_SECTOR);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, Pvd().data(), CD_COOKED_SECTOR, 16 * CD_COOKED_SECTOR), CD_COOKED_SECTOR);
    EXPECT_EQ(pwrite(fd, Payload(sectors - 1).data(), CD_COOKED_SECTOR, off_t{sectors - 1} * CD_COOKED_SECTOR),
              CD_COOKED_SECTOR);
    close(fd);
    CDROM_Interface_Image image;
    ASSERT_TRUE(image.AttachDevice(path.c_str(), 0));
    uint8_t sector[CD_COOKED_SECTOR];
    ASSERT_TRUE(image.ReadImageSector(sector, false, sectors - 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), CD_COOKED_SECTOR), Payload(sectors - 1));
}

TEST_F(CdImageTest, CueSheetTrackAddresses) {
    MakeSparse(dir_.File("one.bin"), uint64_t{45150 + 600} * CD_RAW_SECTOR);
    WriteImage(dir_.File("a.bin"), 2352, 16, 100);
    MakeSparse(dir_.File("b.bin"), 2352 * 50 + 100);   // not whole sectors: rounded up
    struct Case {
        const char* name;
        const char* sheet;
        std::vector<int64_t> starts;   // every record's start, lead-out last
        uint64_t skip2;
    } cases[] = {
        {"single file", "FILE \"one.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
                        "INDEX 00 10:00:00\nINDEX 01 10:02:00\n",
         {0, 45150, 45750}, uint64_t{45150} * 2352},
        {"multi file", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nFILE \"b.bin\" BINARY\n"
                       "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         {0, 100, 151}, 0},
        {"pregap", "REM x\nFILE one.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:02:00\n"
                   "INDEX 01 00:10:00\n",
         {0, 900, 45750 + 150}, 750 * 2352},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(dir_.File("s.cue"), c.sheet);
        CDROM_Interface_Image image;
        ASSERT_TRUE(image.ParseCueFile(dir_.File("s.cue")));
        ASSERT_EQ(image.Tracks().size(), c.starts.size());
        for (size_t i = 0; i < c.starts.size(); ++i) EXPECT_EQ(image.Tracks()[i].start, c.starts[i]) << i;
        EXPECT_EQ(image.Tracks()[1].skip, c.skip2);
        EXPECT_EQ(image.Tracks()[1].attribute, 0);
        EXPECT_TRUE(image.HoldsDataTrack());
    }
    // The single-file case as a program sees it: track 2 at 10:04:00, track 1 45000 sectors long.
    WriteText(dir_.File("s.cue"), cases[0].sheet);
    CDROM_Interface_Image image;
    ASSERT_TRUE(image.AttachDevice(dir_.File("s.cue").c_str(), 0));
    EXPECT_EQ(image.Tracks()[0].length, 45000);
    CdMsf msf;
    uint8_t attr = 0;
    ASSERT_TRUE(image.TrackInfo(2, &msf, &attr));
    EXPECT_EQ(msf.minute * 10000 + msf.second * 100 + msf.frame, 100400);
    int first = 0, last = 0;
    ASSERT_TRUE(image.TrackRange(&first, &last, &msf));
    EXPECT_EQ(last, 2);
}

TEST_F(CdImageTest, RefusedSheetsAndUnsafeTrackNames) {
    WriteImage(dir_.File("a.bin"), 2352, 16, 40);
    mkdir(dir_.File("sub").c_str(), 0755);
    WriteImage(dir_.File("secret.iso"), 2048, 0, 40);   // outside the sheet's directory
    const std::string track = "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\n";
    const char* refused[] = {
        "FILE \"/etc/passwd\" BINARY\n",
        "FILE \"../secret.iso\" BINARY\n",
        "FILE \"x/../../secret.iso\" BINARY\n",
        "FILE \"missing.bin\" BINARY\n",
        "FILE \"../a.bin\" WAVE\n",
        "BOGUS line\n",
        "FILE \"../a.bin\" BINARY\nTRACK 01 MODE9/1\n",
        "FILE \"../a.bin\" BINARY\nTRACK 02 MODE1/2352\nINDEX 01 00:00:00\n",
        "FILE \"../a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 -1:00:00\n",
        "FILE \"../a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 999999999:00:00\n",
        "FILE \"../a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00\n",
    };
    for (const char* sheet : refused) {
        SCOPED_TRACE(sheet);
        const std::string text = std::string(sheet) + (std::string(sheet).find("TRACK") == std::string::npos ? track : "");
        WriteText(dir_.File("sub/s.cue"), text);
        CDROM_Interface_Image image;
        EXPECT_FALSE(image.ParseCueFile(dir_.File("sub/s.cue")));
        EXPECT_TRUE(image.Tracks().empty());
    }
    // A refused sheet falls back to the ISO detection of the same file: an image is one.
    CDROM_Interface_Image iso;
    EXPECT_TRUE(iso.AttachDevice(dir_.File("secret.iso").c_str(), 0));
    // Streams of replaced FILE lines and of a sheet that fails are closed.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "FILE \"../a.bin\" BINARY\n";
    const unsigned before = OpenDescriptors();
    WriteText(dir_.File("sub/s.cue"), many + "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\nNOPE\n");
    CDROM_Interface_Image image;
    EXPECT_FALSE(image.ParseCueFile(dir_.File("sub/s.cue")));
    EXPECT_EQ(OpenDescriptors(), before);
}

// What the player hands to the mixer.
class RecordingSink final : public CdAudioSink {
public:
    void AddStereoS16(uint32_t frames, const int16_t* data) override {
        calls.push_back(frames);
        bytes.append(reinterpret_cast<const char*>(data), frames * 4);
    }
    void PadSilence(uint32_t frames) override {
        calls.push_back(frames);
        bytes.append(frames * 4, '\0');
        silent += frames;
    }
    std::vector<uint32_t> calls;
    std::string bytes;
    uint32_t silent = 0;
};

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CdImageTest, AudioTracksReachTheSinkFrameForFrame) {
    WriteImage(dir_.File("data.bin"), 2352, 16, 30);
    // Two tones cut to whole sectors (588 frames each): 10 and 4 sectors.
    for (const auto& [name, tone, sectors] : {std::tuple{"t1.raw", "440", 10}, std::tuple{"t2.raw", "880", 4}}) {
        ASSERT_EQ(Shell(std::string("sox -n -r 44100 -c 2 -b 16 -e signed -t raw ") + dir_.File(name) +
                        " synth 1 sine " + tone).status, 0);
        ASSERT_EQ(truncate(dir_.File(name).c_str(), sectors * CD_RAW_SECTOR), 0);
    }
    const std::string pcm = FileBytes(dir_.File("t1.raw"));
    ASSERT_EQ(pcm.size(), 10u * CD_RAW_SECTOR);
    WriteText(dir_.File("a.cue"), "FILE data.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
                                  "FILE t1.raw BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"
                                  "FILE t2.raw BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n");
    CDROM_Interface_Image image;
    ASSERT_TRUE(image.AttachDevice(dir_.File("a.cue").c_str(), 0));
    ASSERT_EQ(image.Tracks().size(), 4u);
    ASSERT_EQ(image.Tracks()[1].start, 30);
    EXPECT_TRUE(image.PlayFromSector(2, 10));   // inside the data track: success, no play
    bool playing = true, paused = true;
    image.PlaybackStatus(&playing, &paused);
    EXPECT_FALSE(playing);

    ASSERT_TRUE(image.PlayFromSector(30, 10));
    RecordingSink sink;
    CDROM_Interface_Image::AudioHandler(4411, sink);   // one whole prebuffer at once
    for (uint32_t n : sink.calls) EXPECT_LE(n, CD_AUDIO_MAX_FRAMES);
    ASSERT_EQ(sink.bytes.size(), 4411u * 4);
    EXPECT_EQ(sink.bytes, pcm.substr(0, 4411 * 4));
    // Pause keeps the position: silence while paused, then the very next bytes.
    ASSERT_TRUE(image.PauseResume(false));
    RecordingSink quiet;
    CDROM_Interface_Image::AudioHandler(500, quiet);
    EXPECT_EQ(quiet.silent, 500u);
    ASSERT_TRUE(image.PauseResume(true));
    RecordingSink rest;
    CDROM_Interface_Image::AudioHandler(2000, rest);
    const size_t left = pcm.size() - 4411 * 4;
    EXPECT_EQ(rest.bytes.substr(0, left), pcm.substr(4411 * 4));
    EXPECT_EQ(rest.bytes.substr(left), std::string(2000 * 4 - left, '\0'));   // then silence: track 3 is not played
    image.PlaybackStatus(&playing, &paused);
    EXPECT_FALSE(playing);

    // The player's position is this image's: another image that never played reads its first
    // track at its start, not where this one's play left the shared player.
    CDROM_Interface_Image other;
    ASSERT_TRUE(other.AttachDevice(dir_.File("a.cue").c_str(), 0));
    uint8_t attribute = 0, number = 0, index = 0;
    CdMsf relative{}, absolute{};
    ASSERT_TRUE(other.SubchannelPosition(&attribute, &number, &index, &relative, &absolute));
    EXPECT_EQ(number, 1);
    EXPECT_EQ(absolute.minute * 4500 + absolute.second * 75 + absolute.frame, 150);
    ASSERT_TRUE(image.SubchannelPosition(&attribute, &number, &index, &relative, &absolute));
    EXPECT_GE(number, 2);   // where its play of track 2 ended
    EXPECT_GT(absolute.minute * 4500 + absolute.second * 75 + absolute.frame, 150 + 30);
}

}  // namespace
