// A guest DOS process for the built-in program tests: a PSP with its command tail and an
// environment in its own memory block, and a stand-in for the two INT 21h services that a
// program file's code calls (4Ah resize, 4Ch end), so that a program file runs as the guest
// runs it: its 20 bytes loaded at PSP:0100h, entered at 0100h, ended with its return code.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/builder.h"
#include "machine/callback.h"

class GuestProcess {
public:
    static constexpr uint16_t PSP_SEGMENT = 0x1000;
    static constexpr uint16_t ENV_MCB_SEGMENT = 0x0800;
    static constexpr uint16_t ENV_SEGMENT = ENV_MCB_SEGMENT + 1;

    explicit GuestProcess(const std::string& config_text = "");
    ~GuestProcess();

    // The environment strings and the program path after them, in a block of that many
    // paragraphs (0: no memory control block in front of it).
    void SetEnvironment(const std::vector<std::string>& strings, const std::string& path,
                        uint16_t paragraphs);
    // Writes the command tail: the length byte (as given), the text and a carriage return.
    void SetTail(const std::string& text, int length_byte = -1);
    std::vector<uint8_t> EnvironmentBytes(size_t count) const;

    // Runs the program file of that name with the tail; the return code of its INT 21h 4Ch, or
    // -1 when it did not end. What it printed is in Output().
    int Run(const char* file, const std::string& tail);
    const std::string& Output() const;
    void ClearOutput();

    MachineBuilder& machine() { return *machine_; }

private:
    std::unique_ptr<MachineBuilder> machine_;
    CallbackHook dos_;
};
