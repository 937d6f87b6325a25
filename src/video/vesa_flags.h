// Two switches of the video BIOS's VESA support, picked with the machine type: no linear frame
// buffer ("vesa_nolfb") and the old VBE revision ("vesa_oldvbe").
#pragma once

extern bool vesa_no_lfb;
extern bool vesa_old_vbe;
