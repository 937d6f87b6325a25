// Registration of the DOS side's built-in programs: their message texts (MOUNT, MEM and
// LOADFIX, the CD-ROM extension's attach results, RESCAN, INTRO, BOOT, IMGMOUNT, KEYB, in that
// order) and their files on Z:.
#include "doskernel/programs_init.h"

#include "doskernel/keyboard_layout.h"
#include "doskernel/program_small.h"
#include "machine/messages.h"
#include "machine/placeholders.h"
#include "machine/programs.h"

namespace {

// Gives the DOS side's built-in commands their default wording and their files on Z: in one pass.
// A constant table pairs message keys with texts; the init function hands the pairs to the message
// store from top to bottom and then creates eight .COM files, each tied to a maker function. The
// table and the programs meet through the keys and through the printf conversions inside the
// texts, so either side can be changed only together with the other.
struct MessageText {
    // Has to match, letter for letter, the key the printing program asks for; a rename here also
    // cuts the link to entries in existing language files. A key entered twice in the table would
    // keep its first text, because later registrations lose. Both members point at string
    // literals, which live as long as the process, so the table owns nothing and the pointers stay
    // valid after registration.
    const char* key;
    // Where a text holds conversions, their number, kind and order must stay as the caller passes
    // its arguments, and a literal percent sign there would need doubling. The sequences opened by
    // \033[ set colours or clear the screen; those that set a colour need a closing \033[0m, or
    // the colour runs on into later output. After a hex escape such as \xBA the next character
    // must not be a hex digit, or it is read as part of the escape.
    const char* text;
};

// The INTRO pages draw their boxes with code-page 437 line characters.
constexpr MessageText kMessages[] = {
    {"PROGRAM_MOUNT_CDROMS_FOUND",
     "CDROMs found: %d\n"},
    {"PROGRAM_MOUNT_STATUS_2",
     "Drive %c is mounted as %s\n"},
    {"PROGRAM_MOUNT_STATUS_1",
     "Current mounted drives are:\n"},
    {"PROGRAM_MOUNT_ERROR_1",
     "Directory %s doesn't exist.\n"},
    {"PROGRAM_MOUNT_ERROR_2",
     "%s isn't a directory\n"},
    {"PROGRAM_MOUNT_ILL_TYPE",
     "Illegal type %s\n"},
    {"PROGRAM_MOUNT_ALREADY_MOUNTED",
     "Drive %c already mounted with %s\n"},
    {"PROGRAM_MOUNT_USAGE",
     "Usage \033[34;1mMOUNT Drive-Letter Local-Directory\033[0m\nFor example: MOUNT c %s\nThis makes the directory %s act as the C: drive inside Velmor.\nThe directory has to exist.\n"},
    {"PROGRAM_MOUNT_UMOUNT_NOT_MOUNTED",
     "Drive %c isn't mounted.\n"},
    {"PROGRAM_MOUNT_UMOUNT_SUCCESS",
     "Drive %c has successfully been removed.\n"},
    {"PROGRAM_MOUNT_UMOUNT_NO_VIRTUAL",
     "Virtual Drives can not be unMOUNTed.\n"},
    {"PROGRAM_MOUNT_WARNING_WIN",
     "\033[31;1mMounting c:\\ is NOT recommended. Please mount a (sub)directory next time.\033[0m\n"},
    {"PROGRAM_MOUNT_WARNING_OTHER",
     "\033[31;1mMounting / is NOT recommended. Please mount a (sub)directory next time.\033[0m\n"},
    {"PROGRAM_MEM_CONVEN",
     "%10d Kb free conventional memory\n"},
    {"PROGRAM_MEM_EXTEND",
     "%10d Kb free extended memory\n"},
    {"PROGRAM_MEM_EXPAND",
     "%10d Kb free expanded memory\n"},
    {"PROGRAM_MEM_UPPER",
     "%10d Kb free upper memory in %d blocks (largest UMB %d Kb)\n"},
    {"PROGRAM_LOADFIX_ALLOC",
     "%d kb allocated.\n"},
    {"PROGRAM_LOADFIX_DEALLOC",
     "%d kb freed.\n"},
    {"PROGRAM_LOADFIX_DEALLOCALL",
     "Used memory freed.\n"},
    {"PROGRAM_LOADFIX_ERROR",
     "Memory allocation error.\n"},
    {"MSCDEX_SUCCESS",
     "MSCDEX installed.\n"},
    {"MSCDEX_ERROR_MULTIPLE_CDROMS",
     "MSCDEX: Failure: Drive-letters of multiple CDRom-drives have to be continuous.\n"},
    {"MSCDEX_ERROR_NOT_SUPPORTED",
     "MSCDEX: Failure: Not yet supported.\n"},
    {"MSCDEX_ERROR_OPEN",
     "MSCDEX: Failure: Invalid file or unable to open.\n"},
    {"MSCDEX_TOO_MANY_DRIVES",
     "MSCDEX: Failure: Too many CDRom-drives (max: 5). MSCDEX Installation failed.\n"},
    {"MSCDEX_LIMITED_SUPPORT",
     "MSCDEX: Mounted subdirectory: limited support.\n"},
    {"MSCDEX_INVALID_FILEFORMAT",
     "MSCDEX: Failure: File is either no iso/cue image or contains errors.\n"},
    {"MSCDEX_UNKNOWN_ERROR",
     "MSCDEX: Failure: Unknown error.\n"},
    {"PROGRAM_RESCAN_SUCCESS",
     "Drive cache cleared.\n"},
    {"PROGRAM_INTRO",
     "\033[2J\033[32;1mWelcome to Velmor\033[0m, an x86 emulator with sound and graphics.\nVelmor creates a shell for you which looks like old plain DOS.\n\nFor information about basic mount type \033[34;1mintro mount\033[0m\nFor information about CD-ROM support type \033[34;1mintro cdrom\033[0m\nFor information about special keys type \033[34;1mintro special\033[0m\nFor more information about Velmor, go to \033[34;1mhttp://velmor.example.org/\033[0m\n\n\033[31;1mVelmor will stop/exit without a warning if an error occurred!\033[0m\n\n\n"},
    {"PROGRAM_INTRO_MOUNT_START",
     "\033[32;1mHere are some commands to get you started:\033[0m\nBefore you can use the files located on your own filesystem,\nYou have to mount the directory containing the files.\n\n"},
    {"PROGRAM_INTRO_MOUNT_WINDOWS",
     "\033[44;1m\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB\n\xBA \033[32mmount c c:\\dosprogs\\\033[37m will create a C drive with c:\\dosprogs as contents. \xBA\n\xBA                                                                          \xBA\n\xBA \033[32mc:\\dosprogs\\\033[37m is an example. Replace it with your own games directory.    \xBA\n\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC\033[0m\n"},
    {"PROGRAM_INTRO_MOUNT_OTHER",
     "\033[44;1m\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB\n\xBA \033[32mmount c ~/dosprogs\033[37m will create a C drive with ~/dosprogs as contents.    \xBA\n\xBA                                                                          \xBA\n\xBA \033[32m~/dosprogs\033[37m is an example. Replace it with your own games directory.      \xBA\n\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC\033[0m\n"},
    {"PROGRAM_INTRO_MOUNT_END",
     "When the mount has successfully completed you can type \033[34;1mc:\033[0m to go to your freshly\nmounted C-drive. Typing \033[34;1mdir\033[0m there will show its contents. \033[34;1mcd\033[0m will allow you to\nenter a directory (recognised by the \033[33;1m[]\033[0m in a directory listing).\nYou can run programs/files which end with \033[31m.exe .bat\033[0m and \033[31m.com\033[0m.\n"},
    {"PROGRAM_INTRO_CDROM",
     "\033[2J\033[32;1mHow to mount a Real/Virtual CD-ROM Drive in Velmor:\033[0m\nVelmor provides CD-ROM emulation on several levels.\n\nThe \033[33mbasic\033[0m level works on all CD-ROM drives and normal directories.\nIt installs MSCDEX and marks the files read-only.\nUsually this is enough for most games:\n\033[34;1mmount d \033[0;31mD:\\\033[34;1m -t cdrom\033[0m   or   \033[34;1mmount d C:\\example -t cdrom\033[0m\nIf it doesn\'t work you might have to tell Velmor the label of the CD-ROM:\n\033[34;1mmount d C:\\example -t cdrom -label CDLABEL\033[0m\n\nThe \033[33mnext\033[0m level adds some low-level support.\nTherefore only works on CD-ROM drives:\n\033[34;1mmount d \033[0;31mD:\\\033[34;1m -t cdrom -usecd \033[33m0\033[0m\n\nThe \033[33mlast\033[0m level of support depends on your Operating System:\nFor \033[1mWindows 2000\033[0m, \033[1mWindows XP\033[0m and \033[1mLinux\033[0m:\n\033[34;1mmount d \033[0;31mD:\\\033[34;1m -t cdrom -usecd \033[33m0 \033[34m-ioctl\033[0m\nFor \033[1mWindows 9x\033[0m with a ASPI layer installed:\n\033[34;1mmount d \033[0;31mD:\\\033[34;1m -t cdrom -usecd \033[33m0 \033[34m-aspi\033[0m\n\nReplace \033[0;31mD:\\\033[0m with the location of your CD-ROM.\nReplace the \033[33;1m0\033[0m in \033[34;1m-usecd \033[33m0\033[0m with the number reported for your CD-ROM if you type:\n\033[34;1mmount -cd\033[0m\n"},
    {"PROGRAM_INTRO_SPECIAL",
     "\033[2J\033[32;1mSpecial keys:\033[0m\nThese are the default keybindings.\nThey can be changed in the \033[33mkeymapper\033[0m.\n\n\033[33;1mALT-ENTER\033[0m   : Go full screen and back.\n\033[33;1mALT-PAUSE\033[0m   : Pause the emulation.\n\033[33;1mCTRL-F1\033[0m     : Start the \033[33mkeymapper\033[0m.\n\033[33;1mCTRL-F4\033[0m     : Update directory cache for all drives! Swap mounted disk-image.\n\033[33;1mCTRL-ALT-F5\033[0m : Start/Stop creating a movie of the screen.\n\033[33;1mCTRL-F5\033[0m     : Save a screenshot.\n\033[33;1mCTRL-F6\033[0m     : Start/Stop recording sound output to a wave file.\n\033[33;1mCTRL-ALT-F7\033[0m : Start/Stop recording of OPL commands.\n\033[33;1mCTRL-ALT-F8\033[0m : Start/Stop the recording of raw MIDI commands.\n\033[33;1mCTRL-F7\033[0m     : Decrease frameskip.\n\033[33;1mCTRL-F8\033[0m     : Increase frameskip.\n\033[33;1mCTRL-F9\033[0m     : Kill the running program.\n\033[33;1mCTRL-F10\033[0m    : Capture/Release the mouse.\n\033[33;1mCTRL-F11\033[0m    : Slow down emulation (Decrease cycles).\n\033[33;1mCTRL-F12\033[0m    : Speed up emulation (Increase cycles).\n\033[33;1mALT-F12\033[0m     : Unlock speed (turbo button).\n"},
    {"PROGRAM_BOOT_NOT_EXIST",
     "Bootdisk file does not exist.  Failing.\n"},
    {"PROGRAM_BOOT_NOT_OPEN",
     "Cannot open bootdisk file.  Failing.\n"},
    {"PROGRAM_BOOT_WRITE_PROTECTED",
     "Image file is read-only! Might create problems.\n"},
    {"PROGRAM_BOOT_PRINT_ERROR",
     "This command boots Velmor from either a floppy or hard disk image.\n\nFor this command, one can specify a succession of floppy disks swappable\nby pressing Ctrl-F4, and -l specifies the mounted drive to boot from.  If\nno drive letter is specified, this defaults to booting from the A drive.\nThe only bootable drive letters are A, C, and D.  For booting from a hard\ndrive (C or D), the image should have already been mounted using the\n\033[34;1mIMGMOUNT\033[0m command.\n\nThe syntax of this command is:\n\n\033[34;1mBOOT [diskimg1.img diskimg2.img] [-l driveletter]\033[0m\n"},
    {"PROGRAM_BOOT_UNABLE",
     "Unable to boot off of drive %c"},
    {"PROGRAM_BOOT_IMAGE_OPEN",
     "Opening image file: %s\n"},
    {"PROGRAM_BOOT_IMAGE_NOT_OPEN",
     "Cannot open %s"},
    {"PROGRAM_BOOT_BOOT",
     "Booting from drive %c...\n"},
    {"PROGRAM_BOOT_CART_WO_PCJR",
     "PCjr cartridge found, but machine is not PCjr"},
    {"PROGRAM_BOOT_CART_LIST_CMDS",
     "Available PCjr cartridge commandos:%s"},
    {"PROGRAM_BOOT_CART_NO_CMDS",
     "No PCjr cartridge commandos found"},
    {"PROGRAM_IMGMOUNT_SPECIFY_DRIVE",
     "Must specify drive letter to mount image at.\n"},
    {"PROGRAM_IMGMOUNT_SPECIFY2",
     "Must specify drive number (0 or 3) to mount image at (0,1=fda,fdb;2,3=hda,hdb).\n"},
    {"PROGRAM_IMGMOUNT_SPECIFY_GEOMETRY",
     "For \033[33mCD-ROM\033[0m images:   \033[34;1mIMGMOUNT drive-letter location-of-image -t iso\033[0m\n\nFor \033[33mhardrive\033[0m images: Must specify drive geometry for hard drives:\nbytes_per_sector, sectors_per_cylinder, heads_per_cylinder, cylinder_count.\n\033[34;1mIMGMOUNT drive-letter location-of-image -size bps,spc,hpc,cyl\033[0m\n"},
    {"PROGRAM_IMGMOUNT_INVALID_IMAGE",
     "Could not load image file.\nCheck that the path is correct and the image is accessible.\n"},
    {"PROGRAM_IMGMOUNT_INVALID_GEOMETRY",
     "Could not extract drive geometry from image.\nUse parameter -size bps,spc,hpc,cyl to specify the geometry.\n"},
    {"PROGRAM_IMGMOUNT_TYPE_UNSUPPORTED",
     "Type \"%s\" is unsupported. Specify \"hdd\" or \"floppy\" or\"iso\".\n"},
    {"PROGRAM_IMGMOUNT_FORMAT_UNSUPPORTED",
     "Format \"%s\" is unsupported. Specify \"fat\" or \"iso\" or \"none\".\n"},
    {"PROGRAM_IMGMOUNT_SPECIFY_FILE",
     "Must specify file-image to mount.\n"},
    {"PROGRAM_IMGMOUNT_FILE_NOT_FOUND",
     "Image file not found.\n"},
    {"PROGRAM_IMGMOUNT_MOUNT",
     "To mount directories, use the \033[34;1mMOUNT\033[0m command, not the \033[34;1mIMGMOUNT\033[0m command.\n"},
    {"PROGRAM_IMGMOUNT_ALREADY_MOUNTED",
     "Drive already mounted at that letter.\n"},
    {"PROGRAM_IMGMOUNT_CANT_CREATE",
     "Can't create drive from file.\n"},
    {"PROGRAM_IMGMOUNT_MOUNT_NUMBER",
     "Drive number %d mounted as %s\n"},
    {"PROGRAM_IMGMOUNT_NON_LOCAL_DRIVE",
     "The image must be on a host or local drive.\n"},
    {"PROGRAM_IMGMOUNT_MULTIPLE_NON_CUEISO_FILES",
     "Using multiple files is only supported for cue/iso images.\n"},
    {"PROGRAM_KEYB_INFO",
     "Codepage %i has been loaded\n"},
    {"PROGRAM_KEYB_INFO_LAYOUT",
     "Codepage %i has been loaded for layout %s\n"},
    {"PROGRAM_KEYB_SHOWHELP",
     "\033[32;1mKEYB\033[0m [keyboard layout ID[ codepage number[ codepage file]]]\n\nSome examples:\n  \033[32;1mKEYB\033[0m: Display currently loaded codepage.\n  \033[32;1mKEYB\033[0m sp: Load the spanish (SP) layout, use an appropriate codepage.\n  \033[32;1mKEYB\033[0m sp 850: Load the spanish (SP) layout, use codepage 850.\n  \033[32;1mKEYB\033[0m sp 850 mycp.cpi: Same as above, but use file mycp.cpi.\n"},
    {"PROGRAM_KEYB_NOERROR",
     "Keyboard layout %s loaded for codepage %i\n"},
    {"PROGRAM_KEYB_FILENOTFOUND",
     "Keyboard file %s not found\n\n"},
    {"PROGRAM_KEYB_INVALIDFILE",
     "Keyboard file %s invalid\n"},
    {"PROGRAM_KEYB_LAYOUTNOTFOUND",
     "No layout in %s for codepage %i\n"},
    {"PROGRAM_KEYB_INVCPFILE",
     "None or invalid codepage file for layout %s\n\n"},
};

}  // namespace

// Registers the texts before the files, so that a program's messages exist by the time its file
// can be found. The makers are passed by address and none is called in this function. A new
// built-in needs a maker of the form void(Program**), its texts in the table and one more line
// below.
void DOS_ProgramsInit() {
    // Takes the entries in their written order. The array's size comes from its initialiser, so a
    // new table entry is registered without any other change.
    for (const MessageText& m : kMessages) MSG_Register(m.key, m.text);
    // The usage text of MOUNT has two %s, one in the sample command and one in the sentence
    // explaining it, so the same example directory must be passed twice. Where a drive letter and
    // a path appear together, the %c comes before the %s.
    PROGRAMS_MakeFile("MOUNT.COM", &MOUNT_Make);
    // MEM's four texts start with %10d, which right-aligns the sizes in one column. The upper
    // memory line takes three numbers: 96, 2 and 64 print as 96 Kb free in 2 blocks, the largest
    // being 64 Kb.
    PROGRAMS_MakeFile("MEM.COM", &MEM_Make);
    // The allocation and release texts of LOADFIX each take one number, in kilobytes. The text for
    // freeing everything and the error text take none.
    PROGRAMS_MakeFile("LOADFIX.COM", &LOADFIX_Make);
    // RESCAN has a single text without conversions. It covers the current drive, whereas the
    // Ctrl-F4 key described in the INTRO texts refreshes the cache of all drives.
    PROGRAMS_MakeFile("RESCAN.COM", &RESCAN_Make);
    // The mount page is stored in pieces: a start, a box in two variants (c:\dosprogs and
    // ~/dosprogs) and an end, so the wording around the box exists once. Colour sequences take no
    // column, so only visible characters count when a box row is padded: in the c:\dosprogs box
    // the first row has 21 columns up to the end of the command and 53 after it, which makes the
    // 74 between the walls.
    PROGRAMS_MakeFile("INTRO.COM", &INTRO_Make);
    // Several BOOT texts, such as the one for a drive that can't be booted, have no line feed, so
    // the next output continues on the same line. In the cartridge list the %s follows the colon
    // directly, so any space there has to come from the inserted string.
    PROGRAMS_MakeFile("BOOT.COM", &BOOT_Make);
    // The base name fills the eight characters a DOS file name allows. BOOT's help and IMGMOUNT's
    // own texts send the user to IMGMOUNT and MOUNT by name, so renaming a file here means
    // changing those texts too. The order bps,spc,hpc,cyl for -size is spelled out in two
    // messages, which must agree.
    PROGRAMS_MakeFile("IMGMOUNT.COM", &IMGMOUNT_Make);
    // KEYB's texts don't share one argument order: the layout report takes the codepage and then
    // the layout, while the success text takes the layout first, as in sp and 850. Swapped
    // arguments would make %s read a number as a pointer.
    PROGRAMS_MakeFile("KEYB.COM", &KEYB_Make);
}
