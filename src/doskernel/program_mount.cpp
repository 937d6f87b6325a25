// MOUNT: lists the drives, mounts a host directory as a hard disk, floppy or CD-ROM drive, and
// removes drives.
#include "doskernel/programs_init.h"

#include "machine/programs.h"

namespace {

class MOUNT final : public Program {
public:
    void Execute() override {}
};

}  // namespace

void MOUNT_Make(Program** out) { *out = new MOUNT; }
