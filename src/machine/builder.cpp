#include "machine/builder.h"

#include <stdexcept>

#include "bios/ems.h"
#include "bridge/ldzelusb2.h"
#include "chipset/cmos.h"
#include "chipset/joystick.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "chipset/serial/serialport.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "frontend/gfx.h"
#include "frontend/render.h"
#include "frontend/sdl_mapper.h"
#include "machine/callback.h"
#include "machine/cmdargs.h"
#include "machine/messages.h"
#include "machine/programs.h"
#include "machine/runloop.h"
#include "machine/schema.h"
#include "processor/cpu.h"
#include "processor/paging.h"
#include "sound/gus.h"
#include "sound/mixer.h"
#include "video/bios/int10.h"
#include "video/vga.h"

namespace {

// State that a module keeps for the whole process (first-creation flags, log-once flags, the
// message table, the paging unit, the fault queue, tick handlers, the card bridge, host hooks)
// goes back to what a fresh process has, so a process can build, run and tear down machines
// again and again with the same result each time.
void ResetProcessState() {
    MSG_ResetProcessState();
    CONFIG_ResetProcessState();
    MACHINE_ResetProcessState();
    CALLBACK_ResetProcessState();
    PROGRAMS_ResetProcessState();
    IO_ResetProcessState();
    PIC_ResetProcessState();
    MEMORY_ResetProcessState();
    CMOS_ResetProcessState();
    JOYSTICK_ResetProcessState();
    SERIAL_ResetProcessState();
    ZEL_ResetProcessState();
    CPU_ResetProcessState();
    PAGING_ResetProcessState();
    GFX_ResetProcessState();
    RENDER_ResetProcessState();
    VGA_ResetProcessState();
    INT10_ResetProcessState();
    DOS_KernelResetProcessState();
    EMS_ResetProcessState();
    DOS_FilesResetProcessState();
    AUTOEXEC_ResetProcessState();
    MAPPER_ResetProcessState();
    MIXER_ResetProcessState();
    GUS_ResetProcessState();
}

// Modules keep their state in process-wide records, so a second machine would reset (and leak)
// the live one's.
bool machine_alive = false;

}  // namespace

MachineBuilder::MachineBuilder(CmdArgs* cmd) {
    if (machine_alive) throw std::logic_error("a machine is built while another one exists");
    machine_alive = true;
    ResetProcessState();
    if (!cmd) {
        own_cmd_ = std::make_unique<CmdArgs>(0, nullptr);
        cmd = own_cmd_.get();
    }
    config_ = std::make_unique<Config>(cmd);
    the_config = config_.get();
}

MachineBuilder::~MachineBuilder() {
    config_.reset();   // sections last-first, each module newest first
    the_config = nullptr;
    MAPPER_ResetProcessState();   // the mapper's events, binds and buttons last as long as the machine
    MIXER_ResetProcessState();    // the host audio thread stops with the machine
    machine_alive = false;
}

void MachineBuilder::DefineSections() {
    GFX_CreateSdlSection();
    MACHINE_DefineSettings(config_.get());
}

void MachineBuilder::ApplyText(const std::string& text) { config_->ReadText(text); }

void MachineBuilder::InitSections(FrontEnd front_end) {
    for (::Section* s : config_->sections) {
        if (front_end == FrontEnd::Headless && s->Name() == "sdl") continue;
        s->RunInitFunctions(true);
    }
    initialised_ = true;
}

Section_prop* MachineBuilder::Settings(const char* name) {
    return dynamic_cast<Section_prop*>(config_->FindSection(name));
}

std::unique_ptr<MachineBuilder> MACHINE_Build(const std::string& config_text, FrontEnd front_end) {
    auto machine = std::make_unique<MachineBuilder>();
    machine->DefineSections();
    if (!config_text.empty()) machine->ApplyText(config_text);
    machine->InitSections(front_end);
    return machine;
}
