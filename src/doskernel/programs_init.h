// The DOS side's built-in programs on Z: (MOUNT, MEM, LOADFIX, RESCAN, INTRO, BOOT, IMGMOUNT,
// KEYB) and their messages. Called once while the DOS module is created; a language file read
// earlier keeps its texts, as the first registration of a key wins.
#pragma once

class Program;

void DOS_ProgramsInit();

// The programs' makers, in the order of their files on Z:.
void MOUNT_Make(Program** out);
void IMGMOUNT_Make(Program** out);
void BOOT_Make(Program** out);
