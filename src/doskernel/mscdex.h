// The CD-ROM extension: up to five CD drives (contiguous letters), each served by one
// CDROM_Interface, reached by programs through INT 2Fh 15xxh and the device MSCD001, whose
// header lies in guest memory at the end of the device chain. Drives are known by their letter
// only: every call finds the subunit of a letter afresh, so subunits shifting on an attach below
// the first drive or a detach of the first never make a drive reach another drive's disc.
// Emulation thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class CDROM_Interface;
class CDROM_Interface_Image;
class Section;

inline constexpr unsigned MSCDEX_MAX_DRIVES = 5;

void MSCDEX_Create(Section* sec);
void CDIMAGE_Create(Section* sec);
// Letters are 'A'..'Z'. Result codes: 0 attached, 1 letter not adjacent, 3 open failed, 4 table
// full, 5 attached as a plain directory, 6 path not usable.
int MSCDEX_AttachDrive(char letter, const char* path);
// The host CD number (-1 none) the next attach uses to pick a host drive.
void MSCDEX_SelectInterface(int forced_cd);
bool MSCDEX_DetachDrive(char letter);
bool MSCDEX_IsCdDrive(char letter);
// The interface of a letter, null when it is no CD drive (or not an image).
CDROM_Interface* MSCDEX_InterfaceOf(char letter);
CDROM_Interface_Image* MSCDEX_ImageOf(char letter);
// Puts another image behind a CD drive (a disc swap); audio of the drive stops.
bool MSCDEX_ReplaceImage(char letter, std::unique_ptr<CDROM_Interface> image);
// The volume identifier of the drive's primary volume descriptor, trailing blanks cut; false
// unless sector 16 reads and is an ISO 9660 descriptor.
bool MSCDEX_LabelOf(char letter, std::string& label);
// The media-change test of IOCTL and the kernel: true once after the lead-out moved.
bool MSCDEX_MediaSwapped(char letter);
