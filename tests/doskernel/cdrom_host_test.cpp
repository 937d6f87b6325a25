// A host CD drive as the CD-ROM extension reads it, through a scripted host layer in place of
// SDL's CD calls and the CD-ROM device: MOUNT -usecd picks the device interface, sector reads
// and raw reads return the drive's frames (the raw read handing the driver one frame's address,
// as the Linux driver expects), and audio commands, eject and the catalogue number reach it.
#include <gtest/gtest.h>

#include <linux/cdrom.h>

#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/cdrom_host.h"
#include "doskernel/dos.h"
#include "doskernel/drives.h"
#include "doskernel/mscdex_support.h"
#include "doskernel/program_mount.h"
#include "machine/config.h"
#include "machine/config_support.h"

namespace {

constexpr int kDeviceFd = 42;
constexpr uint32_t kLeadOut = 20000;

uint8_t FrameByte(uint32_t lba, size_t i) { return static_cast<uint8_t>(lba * 13 + i * 7 + 1); }

class ScriptedDrive final : public CdHostLayer {
public:
    ScriptedDrive() {
        disc.track[0] = {4, 150};
        disc.track[1] = {0, 15150};
        disc.track[2] = {0, kLeadOut};
        disc.tracks = 2;
    }
    int NumDrives() override { return 1; }
    const char* DriveName(int drive) override { return drive == 0 ? "/dev/sr0" : nullptr; }
    CdHostHandle* Open(int drive) override {
        ++opens;
        return drive == 0 ? reinterpret_cast<CdHostHandle*>(this) : nullptr;
    }
    void Close(CdHostHandle*) override { ++closes; }
    int Status(CdHostHandle*, CdHostDisc& out) override {
        disc.status = status;
        if (status > 0) out = disc;
        return status;
    }
    int Play(CdHostHandle*, int start, int length) override {
        log.push_back("play " + std::to_string(start) + " " + std::to_string(length));
        status = CD_HOST_PLAYING;
        disc.current_track = 1;
        disc.current_frame = 75;
        return 0;
    }
    int Pause(CdHostHandle*) override { return Note("pause", CD_HOST_PAUSED); }
    int Resume(CdHostHandle*) override { return Note("resume", CD_HOST_PLAYING); }
    int Stop(CdHostHandle*) override { return Note("stop", CD_HOST_STOPPED); }
    int Eject(CdHostHandle*) override { return Note("eject", status); }
    int OpenDevice(const char* name) override {
        if (std::strcmp(name, "/dev/sr0") != 0) return -1;
        ++device_open;
        return kDeviceFd;
    }
    void CloseDevice(int fd) override {
        EXPECT_EQ(fd, kDeviceFd);
        --device_open;
    }
    bool SeekDevice(int fd, uint64_t offset) override {
        EXPECT_EQ(fd, kDeviceFd);
        position = offset;
        return true;
    }
    long ReadDevice(int, void* buffer, size_t count) override {
        const uint32_t lba = static_cast<uint32_t>(position / 2048);
        if (lba >= bad_sector) return -1;
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < count; ++i) out[i] = FrameByte(lba, i + 16);   // the user data of a mode 1 frame
        position += count;
        return static_cast<long>(count);
    }
    // As the kernel's driver: CDROMREADRAW reads a cdrom_msf from the argument and writes one
    // 2352-byte frame back over it; both answer 0 on success.
    int Ioctl(int fd, unsigned long request, void* argument) override {
        EXPECT_EQ(fd, kDeviceFd);
        if (request == CDROM_GET_MCN) {
            auto* mcn = static_cast<cdrom_mcn*>(argument);
            memcpy(mcn->medium_catalog_number, "0123456789012", 14);
            return 0;
        }
        if (request != CDROMREADRAW) return -1;
        cdrom_msf msf;
        memcpy(&msf, argument, sizeof(msf));
        const uint32_t frames = (msf.cdmsf_min0 * 60u + msf.cdmsf_sec0) * 75u + msf.cdmsf_frame0;
        raw_addresses.push_back(frames);
        const uint32_t lba = frames - 150;
        if (lba >= bad_sector) return -1;
        auto* out = static_cast<uint8_t*>(argument);
        for (size_t i = 0; i < 2352; ++i) out[i] = FrameByte(lba, i);
        return 0;
    }

    int Note(const char* what, int new_status) {
        log.emplace_back(what);
        status = new_status;
        return 0;
    }

    CdHostDisc disc;
    int status = CD_HOST_STOPPED;
    std::vector<std::string> log;
    std::vector<uint32_t> raw_addresses;
    int opens = 0, closes = 0, device_open = 0;
    uint64_t position = 0;
    uint32_t bad_sector = ~0u;
};

class HostCdDrive : public testing::Test {
protected:
    void TearDown() override {
        if (DriveTable[3] && DRIVES_Dismount(3) == 0) DriveTable[3] = nullptr;
    }
    uint16_t Request(uint8_t command, const std::vector<std::pair<unsigned, uint32_t>>& dwords,
                     const std::vector<std::pair<unsigned, uint8_t>>& bytes = {}) {
        return m_.Request(3, command, dwords, bytes);
    }
    static uint32_t Buffer() { return MscdexFixture::kBuffer; }
    static uint8_t At(uint32_t offset) { return MscdexFixture::At(offset); }

    // The scripted drive stays in place until the extension and its interfaces are gone.
    struct Installed {
        explicit Installed(CdHostLayer* layer) { CDROM_SetHostLayer(layer); }
        ~Installed() { CDROM_SetHostLayer(nullptr); }
    };
    ScriptedDrive drive_;
    Installed installed_{&drive_};
    MscdexFixture m_;
    ScratchDir dir_;
};

TEST_F(HostCdDrive, MountUsecdReadsTheDrivesFramesAndReachesItsAudio) {
    MOUNT_RunArgs({"D", dir_.path(), "-t", "cdrom", "-usecd", "0", "-aspi"});
    ASSERT_NE(DriveTable[3], nullptr);
    ASSERT_NE(dynamic_cast<CDROM_Interface_Ioctl*>(MSCDEX_InterfaceOf('D')), nullptr);

    // 1508h: cooked sectors 7 and 8 at their byte offsets.
    EXPECT_FALSE(m_.Int2f(0x1508, 3, 2, 0, 7).cf);
    for (size_t i : {size_t{0}, size_t{2047}, size_t{2048}, size_t{4095}})
        EXPECT_EQ(At(static_cast<uint32_t>(i)), FrameByte(7 + static_cast<uint32_t>(i / 2048), i % 2048 + 16)) << i;

    // Raw read long of sectors 16 and 17: the driver gets 00:02:16 and 00:02:17, one frame each.
    drive_.raw_addresses.clear();
    Request(128, {{14, Buffer()}, {20, 16}}, {{24, 1}, {18, 2}});
    EXPECT_EQ(drive_.raw_addresses, (std::vector<uint32_t>{166, 167}));
    for (size_t i : {size_t{0}, size_t{2351}, size_t{2352}, size_t{4703}})
        EXPECT_EQ(At(static_cast<uint32_t>(i)), FrameByte(16 + static_cast<uint32_t>(i / 2352), i % 2352)) << i;

    // A failing frame: zeros from there on, nothing of the buffer's old bytes.
    drive_.bad_sector = 31;
    for (uint32_t i = 0; i < 3 * 2352; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(0x100) + i, 0xEE);
    Request(128, {{14, Buffer()}, {20, 30}}, {{24, 1}, {18, 3}});
    EXPECT_EQ(At(0), FrameByte(30, 0));
    EXPECT_EQ(At(2352), 0);
    EXPECT_EQ(At(3 * 2352 - 1), 0);
    EXPECT_EQ(drive_.device_open, 0) << "the device is closed after every read";

    // Play track 2 (from sector 15000 for 300), pause, resume, stop, eject.
    drive_.log.clear();
    Request(132, {{14, 15000}, {18, 300}});
    Request(133, {});
    Request(136, {});
    Request(133, {});
    Request(133, {});
    m_.Ioctl(3, 12, 0);   // IOCTL output 0: eject
    EXPECT_EQ(drive_.log, (std::vector<std::string>{"play 15150 300", "pause", "resume", "pause", "stop", "eject"}));

    // IOCTL input 14: the catalogue number through CDROM_GET_MCN.
    EXPECT_EQ(m_.Ioctl(3, 3, 14) & 0x8000, 0);
    char upc[8] = {};
    for (unsigned i = 0; i < 7; ++i) upc[i] = static_cast<char>(At(2 + i));
    EXPECT_STREQ(upc, "0123456");

    // IOCTL input 10: the disc's tracks from SDL's table.
    m_.Ioctl(3, 3, 10);
    EXPECT_EQ(At(1), 1);
    EXPECT_EQ(At(2), 2);
    EXPECT_EQ(drive_.device_open, 0);
}

TEST_F(HostCdDrive, MountListsTheHostsDrives) {
    MOUNT_RunArgs({"-cd"});
    std::string screen;
    for (unsigned row = 0; row < 25; ++row) screen += KernelFixture::Row(row) + "\n";
    EXPECT_NE(screen.find("CDROMs found: 1\n 0. /dev/sr0\n"), std::string::npos) << screen;
}

TEST_F(HostCdDrive, DriveChosenByNumberOrNameOnly) {
    EXPECT_EQ(CDROM_ClassifyPath("/dev/sr0", -1), 0);
    EXPECT_EQ(CDROM_ClassifyPath(dir_.path().c_str(), 0), 0);
    EXPECT_EQ(CDROM_ClassifyPath(dir_.path().c_str(), 1), 2);
    EXPECT_EQ(CDROM_ClassifyPath(dir_.path().c_str(), -1), 2);
    CDROM_Interface_Ioctl by_name, unknown;
    EXPECT_TRUE(by_name.AttachDevice("/DEV/SR0", 5));
    EXPECT_FALSE(unknown.AttachDevice(dir_.path().c_str(), 1));
    // A number chosen for one mount is not kept for the next: a directory then mounts as one.
    MSCDEX_SelectInterface(0);
    EXPECT_EQ(MSCDEX_AttachDrive('D', "/dev/sr0"), 0);
    EXPECT_EQ(MSCDEX_AttachDrive('E', dir_.path().c_str()), 5);
    EXPECT_TRUE(MSCDEX_DetachDrive('E'));
    EXPECT_TRUE(MSCDEX_DetachDrive('D'));
}

}  // namespace
