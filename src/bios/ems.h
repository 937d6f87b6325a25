// The expanded-memory manager: LIM EMS 4.0 through INT 67h, 16 KB pages of handles mapped into
// the page frame at E000h (and, for the functions that take segments, at A000h-AFFFh and at
// D000h-DFFFh while no upper memory lies there) by the paging unit's low map. Pages are chains of
// the guest memory's allocator, shared with XMS. Programs find the manager by the device
// "EMMXXXX0" and by that name at offset 0Ah of vector 67h's segment.
//
// A page leaves its handle only after every frame and segment entry that shows it is unmapped,
// and moves check their regions in 64 bits, so no guest request makes a page show two owners or
// copies outside the regions. Emulation thread only.
#pragma once
#include <cstdint>

class Section;

// The second changeable init function of the "dos" section, after XMS.
void EMS_Create(Section* sec);

// The device block lives as long as the DOS private area; a new machine takes its own.
void EMS_ResetProcessState();

// INT 67h, answering in the guest registers; exposed for tests.
uintptr_t EMS_Int67Handler();

// The first 4 KB page that a page of the frame shows, or -1 while it is unmapped.
int32_t EMS_FrameFirstPage(unsigned frame_page);
