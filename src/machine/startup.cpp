// Start-up order matters: the sections must exist before the informational options write a file,
// the files are read only after SDL is up, and the modules come into being only when every
// section runs its init functions. The configuration object is a local of VELMOR_Main, so a fatal
// error unwinds through it and tears every module down, newest first, before it is logged.
//
// Ctrl-C and SIGTERM end start-up the way a quit request of the window does: the handler, in
// place before the program's static set-up runs (main's preinit entry), only notes the signal, and between the steps a noted signal throws the quit integer, so that the
// modules go newest first and no file is left half-written. SDL, once started, turns both signals
// into its quit event itself when it finds no handler in place, so they are handed over to it for
// the event pump that runs after start-up, and its pending quit event counts from then on.
#include "machine/startup.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/zeldbg.h"
#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/builder.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "frontend/sdl_mapper.h"
#include "machine/version.h"

namespace {

const char kConfInWorkDir[] = "velmor.conf";
const char kMapperFile[] = "mapper-" VELMOR_VERSION ".map";

// ---- quit signals ----

const int kQuitSignals[] = {SIGINT, SIGTERM};
bool quit_signal_ignored[2] = {};   // ignored when the program started (a background job): left so
volatile sig_atomic_t quit_signal = 0;

void NoteQuitSignal(int signal_number) { quit_signal = signal_number; }

// Sets the handler of the quit signals that were not ignored; with only_default, only of those
// that have the default handler now.
void SetQuitHandlers(void (*handler)(int), bool only_default = false) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 2; ++i) {
        struct sigaction current = {};
        sigaction(kQuitSignals[i], nullptr, &current);
        if (quit_signal_ignored[i] || (only_default && current.sa_handler != SIG_DFL)) continue;
        sigaction(kQuitSignals[i], &action, nullptr);
    }
}

void MaskQuitSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kQuitSignals) sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

bool quit_signals_caught = false;

// From here on a signal is noted, also one that was pending (blocked by the starting process).
void CatchQuitSignals() {
    if (quit_signals_caught) return;
    quit_signals_caught = true;
    for (int i = 0; i < 2; ++i) {
        struct sigaction inherited = {};
        sigaction(kQuitSignals[i], nullptr, &inherited);
        quit_signal_ignored[i] = inherited.sa_handler == SIG_IGN;
    }
    SetQuitHandlers(NoteQuitSignal);
    MaskQuitSignals(SIG_UNBLOCK);
}

bool QuitRequested() {
    if (quit_signal != 0) return true;
    return GFX_QuitPending();
}

// Between two steps of start-up: a noted quit takes the quit path.
void EndWhenQuitRequested() {
    if (QuitRequested()) throw 0;
}

// Every shell nests a run of the machine on the host's stack; the deepest nesting allowed needs
// this much, also in the sanitizer build. A smaller limit is raised to it where the hard limit
// allows; where it does not, fewer runs may nest.
constexpr rlim_t kHostStackBytes = 4u << 20;

void ReserveHostStack() {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kHostStackBytes)
        return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kHostStackBytes : std::min(kHostStackBytes, limit.rlim_max);
    if (wanted > limit.rlim_cur) {
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) getrlimit(RLIMIT_STACK, &limit);
    }
    if (limit.rlim_cur < kHostStackBytes)
        machine_run_depth_limit = static_cast<uint32_t>(MACHINE_MAX_RUN_DEPTH * limit.rlim_cur / kHostStackBytes);
}

std::string UserConfigPath(bool create_dir) {
    std::string dir, name;
    if (create_dir) HOST_CreateConfigDir(dir); else HOST_ConfigDir(dir);
    HOST_ConfigFileName(name);
    return dir + name;
}

bool Readable(const std::string& path) {
    FILE* f = HOST_OpenForReading(path.c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Replaces the process by program with one argument; returns only when the start failed.
void ExecWith(const std::string& program, const std::string& argument) {
    std::fflush(stdout);
    execlp(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
}

[[noreturn]] void EditConfig(Config& config, CmdArgs& cmd) {
    const std::string path = UserConfigPath(true);
    if (!Readable(path) && !config.WriteFile(path)) {
        std::printf("tried creating %s. but failed.\n", path.c_str());
        std::exit(1);
    }
    std::string editor;
    while (cmd.ValueAfter("-editconf", editor, true)) ExecWith(editor, path);
    std::printf("can't find editor(s) specified at the command line.\n");
    std::exit(1);
}

[[noreturn]] void OpenCaptures(Config& config, const std::string& program) {
    Section* sec = config.FindSection("velmor");
    const std::string captures = sec ? sec->QueryValue("captures") : PROP_NOT_EXIST;
    if (captures == PROP_NOT_EXIST) {
        std::printf("Config system messed up.\n");
        std::exit(1);
    }
    std::string dir;
    HOST_CreateConfigDir(dir);
    dir += captures;
    HOST_MakeDir(dir.c_str());
    struct stat info;
    if (stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        ExecWith(program, dir);
        std::printf("can't find filemanager %s\n", program.c_str());
    } else {
        std::printf("%s doesn't exists or isn't a directory.\n", dir.c_str());
    }
    std::exit(1);
}

[[noreturn]] void EraseUserFile(const std::string& path, const char* warning) {
    if (Readable(kConfInWorkDir)) std::printf("%s\n", warning);
    if (Readable(path)) std::remove(path.c_str());
    std::exit(0);
}

// The informational options; true when "-version" asks for a normal return.
bool ServeInformationalOptions(Config& config, CmdArgs& cmd) {
    std::string value;
    if (cmd.ValueAfter("-editconf", value, false)) EditConfig(config, cmd);
    if (cmd.ValueAfter("-opencaptures", value, true)) OpenCaptures(config, value);
    if (cmd.HasSwitch("-eraseconf", false) || cmd.HasSwitch("-resetconf", false)) STARTUP_EraseConfigFile();
    if (cmd.HasSwitch("-erasemapper", false) || cmd.HasSwitch("-resetmapper", false)) STARTUP_EraseMapperFile();
    if (cmd.HasSwitch("-version", false) || cmd.HasSwitch("--version", false)) return true;
    if (cmd.HasSwitch("-printconf", false)) {
        const std::string path = UserConfigPath(true);
        if (Readable(path) || config.WriteFile(path)) {
            std::printf("%s\n", path.c_str());
            std::exit(0);
        }
        std::printf("tried creating %s. but failed", path.c_str());
        std::exit(1);
    }
    return false;
}

// SDL installs its quit handlers only where it finds the default; a signal that comes during the
// hand-over waits, blocked, for whichever handler ends up in place.
void StartSdl() {
    struct HandOver {
        HandOver() {
            MaskQuitSignals(SIG_BLOCK);
            SetQuitHandlers(SIG_DFL);
        }
        ~HandOver() {
            SetQuitHandlers(NoteQuitSignal, true);   // where SDL took none (or failed to start)
            MaskQuitSignals(SIG_UNBLOCK);
        }
    } hand_over;
    GFX_StartSdl();
}

// Writes the defaults to the user file and reads them back; false when nothing could be read.
bool GenerateUserFile(Config& config, bool say_when_failed) {
    const std::string path = UserConfigPath(true);
    if (!config.WriteFile(path)) {
        if (say_when_failed) GFX_PrintLog("CONFIG: Using default settings. Create a configfile to change them");
        return false;
    }
    GFX_PrintLog("CONFIG: Generating default configuration.\nWriting it to %s", path.c_str());
    return config.ReadFile(path);
}

void ReadConfigurationFiles(Config& config, CmdArgs& cmd) {
    bool read = false;
    if (cmd.HasSwitch("-userconf", true)) read = config.ReadFile(UserConfigPath(false)) || GenerateUserFile(config, false);
    std::string file;
    while (cmd.ValueAfter("-conf", file, true))
        if (config.ReadFile(file)) read = true;
    if (read) return;
    if (config.ReadFile(kConfInWorkDir)) return;
    if (config.ReadFile(UserConfigPath(false))) return;
    GenerateUserFile(config, true);
}

// SDL's shutdown puts the default handlers back; the last steps of the end are not cut short.
void StopSdl() {
    MaskQuitSignals(SIG_BLOCK);
    GFX_StopSdl();
    SetQuitHandlers(NoteQuitSignal);
    MaskQuitSignals(SIG_UNBLOCK);
}

enum class Outcome { Ended, ShowVersion };

// Everything between the command line and the end of the start function. The command-line and
// configuration objects live exactly as long as this call.
Outcome Run(int argc, char** argv, char** envp) {
    CmdArgs cmd(argc, argv);
    MachineBuilder machine(&cmd);
    Config& config = machine.config();

    if (getuid() != 0) {
        std::printf("Need to start in a way as a 'root' -\n           sudo ./velmor\n");
        return Outcome::Ended;
    }

    if (argc > 0 && argv[argc - 1] && argv[argc - 1][0] == 'b') {
        zeldbg = 1;
        if (cmd.HasSwitch("-version", false) || cmd.HasSwitch("--version", false)) return Outcome::ShowVersion;
    }

    machine.DefineSections();
    EndWhenQuitRequested();
    if (ServeInformationalOptions(config, cmd)) return Outcome::ShowVersion;

    GFX_PrintLog("Velmor version %s", VELMOR_VERSION);
    GFX_PrintLog("Copyright 2026 the Velmor developers.");
    GFX_PrintLog("---");

    StartSdl();
    EndWhenQuitRequested();
    ReadConfigurationFiles(config, cmd);
    EndWhenQuitRequested();
    config.ApplyEnvironment(envp);
    machine.InitSections(FrontEnd::Host);
    EndWhenQuitRequested();

    auto* sdl = static_cast<Section_prop*>(config.FindSection("sdl"));
    if ((cmd.HasSwitch("-fullscreen", false) || (sdl && sdl->BoolOf("fullscreen"))) && !host_screen.fullscreen)
        GFX_ToggleFullscreen();
    MAPPER_Setup();
    if (cmd.HasSwitch("-startmapper", false)) MAPPER_RunEditor();
    EndWhenQuitRequested();
    config.RunStartFunction();
    return Outcome::Ended;
}

}  // namespace

void STARTUP_PrintVersion() {
    std::printf("\nVelmor %s, copyright 2026 the Velmor developers.\n\n"
                "Velmor is free software: you may copy, change and share it under\n"
                "the terms of the licence that comes with it.\n"
                "It is distributed WITHOUT ANY WARRANTY, not even the implied warranty\n"
                "of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n",
                VELMOR_VERSION);
}

void STARTUP_EraseConfigFile() {
    EraseUserFile(UserConfigPath(false),
                  "Warning: velmor.conf exists in current working directory.\n"
                  "This will override the configuration file at runtime.");
}

void STARTUP_EraseMapperFile() {
    std::string dir;
    HOST_ConfigDir(dir);
    EraseUserFile(dir + kMapperFile,
                  "Warning: velmor.conf exists in current working directory.\n"
                  "Keymapping might not be properly reset.\n"
                  "Please reset configuration as well and delete the velmor.conf.");
}

void STARTUP_CatchQuitSignals() { CatchQuitSignals(); }

int VELMOR_Main(int argc, char** argv, char** envp) {
    CatchQuitSignals();
    ReserveHostStack();
    try {
        if (Run(argc, argv, envp) == Outcome::ShowVersion) {
            the_config = nullptr;
            STARTUP_PrintVersion();
            return 0;
        }
    } catch (const char* text) {
        // The configuration and every module are gone by now; only the text is left.
        the_config = nullptr;
        GFX_PrintLog("Exit to error: %s", text);
        std::fflush(nullptr);
        StopSdl();
        return 0;
    } catch (int) {
        the_config = nullptr;   // a quit request: the same end, without a message
        StopSdl();
        return 0;
    } catch (...) {
        the_config = nullptr;
        GFX_ReleaseHost();
        throw;
    }
    the_config = nullptr;
    StopSdl();
    return 0;
}
