// The one way a machine is made. The program, the benchmark, the conformance runner and every
// test build through here, so the order of creation, the reset of process-wide state and the
// teardown are the same everywhere.
//
// A build has three steps, which the program takes apart because its informational options and
// configuration files come between them: the configuration object with every section ("sdl"
// first, then the schema), then the settings (files, text, environment), then the init functions
// of every section in creation order. Destroying the builder deletes the configuration, which
// tears the modules down newest first.
#pragma once
#include <memory>
#include <string>

#include "machine/config.h"

class CmdArgs;

enum class FrontEnd {
    Headless,   // the "sdl" section's init functions are skipped; nothing opens on the host
    Host,       // they run: the front end starts with the host's (or SDL's dummy) drivers
};

class MachineBuilder {
public:
    // Resets the process-wide state of every module and creates the configuration object (it
    // becomes the_config). With no command line an empty one is used.
    explicit MachineBuilder(CmdArgs* cmd = nullptr);
    ~MachineBuilder();
    MachineBuilder(const MachineBuilder&) = delete;
    MachineBuilder& operator=(const MachineBuilder&) = delete;

    // Creates every section with its settings and init functions; nothing runs yet.
    void DefineSections();
    // Takes configuration-file text (section headers and setting lines) over the defaults.
    void ApplyText(const std::string& text);
    // Runs every section's init functions in creation order, which creates the modules.
    void InitSections(FrontEnd front_end);

    Config& config() { return *config_; }
    Section_prop* Settings(const char* name);   // a property section by name, or null
    bool initialised() const { return initialised_; }

private:
    std::unique_ptr<CmdArgs> own_cmd_;
    std::unique_ptr<Config> config_;
    bool initialised_ = false;
};

// All three steps at once, for tools and tests: the schema defaults, then config_text.
std::unique_ptr<MachineBuilder> MACHINE_Build(const std::string& config_text = "",
                                              FrontEnd front_end = FrontEnd::Headless);
