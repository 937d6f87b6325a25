// The extended-memory manager: the XMS 3.0 far entry that programs find through INT 2Fh
// 4300h/4310h. Blocks are page chains of the guest memory's allocator above 1 MB + 64 KB; the A20
// functions drive port 92h; with "umb" on, the upper memory block functions hand out blocks of the
// DOS kernel's upper chain, which this module has the kernel build.
//
// Sizes and block ownership are checked so that no guest request can give a page two owners: a
// zero-size block holds no pages, a locked block is not freed, sizes above 65535 KB are refused and
// moves from conventional memory stop at the top of the A20 area. Emulation thread only.
#pragma once
#include <cstdint>

class Section;

// The first changeable init function of the "dos" section, after the DOS kernel.
void XMS_Create(Section* sec);

// The far entry's handler, answering in the guest registers; exposed for tests.
uintptr_t XMS_EntryHandler();
