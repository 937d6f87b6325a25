// Raw OPL capture: the register writes that reach the OPL emulator, with their timing, as a
// ".vro" file that starts at the first note with the chip's register state.
#pragma once
#include <cstdint>
#include <cstdio>

// The file's hardware byte.
enum class RawOplHardware : uint8_t { Opl2 = 0, DualOpl2 = 1, Opl3 = 2 };

class RawOplCapture {
public:
    explicit RawOplCapture(const uint8_t* cache);
    ~RawOplCapture();   // finishes an open file
    RawOplCapture(const RawOplCapture&) = delete;
    RawOplCapture& operator=(const RawOplCapture&) = delete;

    // Before the module's register cache takes the value.
    void WriteRegister(uint32_t reg, uint8_t value);
    bool open() const { return file_ != nullptr; }
    // A write failed: the file is finished and the capture is to be stopped.
    bool dead() const { return dead_; }

    static constexpr uint8_t MAP_LENGTH = 122;
    static constexpr uint8_t SHORT_DELAY = 122;
    static constexpr uint8_t LONG_DELAY = 123;
    static constexpr uint32_t HEADER_SIZE = 26;

private:
    void AddPair(uint8_t code, uint8_t value);
    void Finish();
    void Start(uint32_t reg, uint8_t value);
    void MarkHardware(uint32_t reg, uint8_t value);
    bool Write(const void* data, size_t n);
    void PutHeader32(uint32_t at, uint32_t v);
    uint32_t Header32(uint32_t at) const;

    uint8_t to_reg_[127];
    uint8_t to_code_[256];
    uint8_t header_[HEADER_SIZE];
    FILE* file_ = nullptr;
    uint64_t last_ms_ = 0;
    uint8_t buffer_[1024];
    uint32_t used_ = 0;
    bool failed_ = false;
    bool dead_ = false;
    const uint8_t* cache_;
};
