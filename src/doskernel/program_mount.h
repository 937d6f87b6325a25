// MOUNT's drive geometry: bytes per sector, sectors per cluster, total and free clusters, and the
// media byte, from the drive type ("dir", "floppy", "cdrom"), "-freesize" (MB, or KB for a floppy)
// and "-size" (the four numbers as text, separated by ',').
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct MountGeometry {
    uint16_t bytes_per_sector = 0;
    uint8_t sectors_per_cluster = 0;
    uint16_t total_clusters = 0;
    uint16_t free_clusters = 0;
    uint8_t media_id = 0;
};

// Up to four numbers of a geometry text separated by ','; missing ones are 0.
void MOUNT_ParseNumbers(const std::string& text, int32_t values[4]);

// size_text null: no "-size". Free clusters from "-freesize" never exceed the total.
MountGeometry MOUNT_GeometryFor(const std::string& type, bool has_free_size, int32_t free_size,
                                const char* size_text);

// MOUNT with these arguments as its command line, for host code that mounts on the user's behalf:
// each argument stays one argument whatever characters it holds.
void MOUNT_RunArgs(const std::vector<std::string>& args);
