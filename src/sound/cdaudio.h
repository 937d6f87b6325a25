// The mixer channel "CDAUDIO" through which CD images play their audio tracks.
#pragma once

// Creates and enables the channel unless it exists (the CD image constructor calls it).
void CDAUDIO_StartChannel();
