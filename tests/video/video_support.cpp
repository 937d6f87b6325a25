/*
 * Lets video tests drive the adapter through its I/O ports, step emulated time and inspect the
 * picture as data. VideoMachine installs the Sink functions in VGA_Render before building the
 * machine; as time advances, a format is logged, a frame begun, its lines copied through
 * RENDER_LineHook, and the finished frame stored in the sink. All of this runs through the one
 * global video_sink, so only one VideoMachine may exist at a time. The remaining helpers parse
 * mode records, convert colours, start guest programs, and compare or export pixels.
 */
#include "video/video_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/time_support.h"
#include "chipset/ports.h"
#include "frontend/gfx.h"
#include "frontend/render.h"
#include "machine/callback.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "video/vga.h"

// In each record the first string ends after the CRTC bytes (5 + 4 + 1 + 25 = 35) and the second
// holds the other 29. The blank before the closing quote matters: without it FF and 00 would join
// into one number, leaving 63 bytes, and ParseRecord would return zeros.
const char* const VGA_RECORD_MODE3 =
    "50 18 10 00 10 00 0F 00 07 67 5F 4F 50 82 55 81 BF 1F 00 4F 0D 0E 00 00 00 00 9C 8E 8F 28 1F 96 B9 A3 FF "
    "00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 0C 00 0F 08 00 00 00 00 00 10 0E 0F FF";
const char* const VGA_RECORD_MODE12 =
    "50 1D 10 00 A0 01 0F 00 02 E3 5F 4F 50 82 54 80 0B 3E 00 40 00 00 00 00 00 00 EA 8C DF 28 00 E7 04 E3 FF "
    "00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 01 00 0F 00 00 00 00 00 00 00 05 0F FF";
const char* const VGA_RECORD_MODE13 =
    "28 18 08 00 20 01 0F 00 0E 63 5F 4F 50 82 54 80 BF 1F 00 41 00 00 00 00 00 00 9C 8E 8F 28 40 96 B9 A3 FF "
    "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 41 00 0F 00 00 00 00 00 00 40 05 0F FF";
const char* const EGA_RECORD_MODE3 =
    "50 18 0E 00 10 01 0F 00 03 A3 73 4F 50 96 55 95 B6 1F 00 4D 0B 0C 00 00 00 00 83 85 5D 28 0F 63 B1 B3 FF "
    "00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 08 00 0F 00 00 00 00 00 00 10 0E 0F FF";

// Null outside a VideoMachine's lifetime; users dereference it without a test.
RecordingSink* video_sink = nullptr;

namespace {

uint64_t BytesPerPixel(uint64_t bpp) { return bpp == 8 ? 1 : bpp == 32 ? 4 : 2; }

// Takes the length from the frame opened by SinkBegin, not from the newest format: 320 pixels at
// 16 bits copy 640 bytes, which the caller must supply.
void SinkLine(const void* line) {
    RecordingSink& s = *video_sink;
    if (!s.open) return;
    const uint64_t n = s.current.width * BytesPerPixel(s.current.bpp);
    const uint8_t* p = static_cast<const uint8_t*>(line);
    s.current.lines.emplace_back(p, p + n);
    s.current.lineMs.push_back(PIC_CurrentMs());
}

void SinkIdle(const void*) {}

// Only logs the format, so a change during an open frame applies from the next SinkBegin.
void SinkSetFormat(uint64_t w, uint64_t h, uint64_t bpp, float fps, double ratio, bool dw, bool dh) {
    video_sink->formats.push_back({w, h, bpp, fps, ratio, dw, dh, PIC_CurrentMs()});
}

// Refuses a frame until a format is known, since the line length depends on it. Assigning a fresh
// SinkFrame also resets what SinkFinish moved from or abandoned.
bool SinkBegin() {
    RecordingSink& s = *video_sink;
    if (s.formats.empty()) return false;
    const SinkFormat& f = s.formats.back();
    s.current = SinkFrame{};
    s.current.width = f.width;
    s.current.height = f.height;
    s.current.bpp = f.bpp;
    s.current.startMs = PIC_CurrentMs();
    s.open = true;
    ++s.begun;
    RENDER_LineHook = SinkLine;
    return true;
}

void SinkFinish(bool abort) {
    RecordingSink& s = *video_sink;
    RENDER_LineHook = SinkIdle;
    if (!s.open) return;
    s.open = false;
    if (abort) {
        ++s.aborted;
        return;
    }
    s.frames.push_back(std::move(s.current));
    // With keepFrames at 4, the fifth frame pushes out the first. Growing and erasing move the
    // elements, so a reference from NextFrame must not be used once another frame has finished.
    if (s.frames.size() > s.keepFrames) s.frames.erase(s.frames.begin());
}

void SinkPalette(uint32_t i, uint8_t r, uint8_t g, uint8_t b) { video_sink->palette[i & 0xFF] = {r, g, b}; }

// Bitwise CRC-32, low bit first: 0u - (crc & 1) is all ones when the bit shifted out is 1, so the
// polynomial applies only then. The final inversion is left to Chunk.
uint32_t Crc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

void Be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

void Chunk(std::FILE* f, const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    Be32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // Skips the 4 length bytes, as a PNG checksum covers only type and data. It is computed before
    // Be32 appends anything.
    Be32(out, ~Crc(out.data() + 4, out.size() - 4));
    std::fwrite(out.data(), 1, out.size(), f);
}

}  // namespace

// Fewer than 64 parsed bytes give an all-zero record instead of a partial one.
ModeRecord ParseRecord(const char* hex) {
    std::vector<uint8_t> b;
    for (const char* p = hex; *p;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 16);
        // No digits were consumed, as with trailing blanks; without the break p would never move.
        if (end == p) break;
        b.push_back(static_cast<uint8_t>(v));
        p = end;
    }
    ModeRecord r{};
    if (b.size() < 64) return r;
    // Offsets add up the field sizes: 5 + 4 = 9, + 1 = 10, + 25 = 35, + 20 = 55, + 9 = 64.
    std::memcpy(r.seq, &b[5], 4);
    r.misc = b[9];
    std::memcpy(r.crtc, &b[10], 25);
    std::memcpy(r.attr, &b[35], 20);
    std::memcpy(r.gctl, &b[55], 9);
    return r;
}

// Red and blue lose their low bit: 63, 32, 1 packs as 31, 32, 0, which is 0xFC00.
uint16_t Rgb565(uint8_t r6, uint8_t g6, uint8_t b6) {
    return static_cast<uint16_t>((r6 >> 1) << 11 | g6 << 5 | b6 >> 1);
}

// Repeats the top two bits at the bottom so that 63 reaches 255; 32 gives 128 | 2 = 130.
std::array<uint8_t, 3> Widen(uint8_t r6, uint8_t g6, uint8_t b6) {
    auto w = [](uint8_t c) { return static_cast<uint8_t>(c << 2 | c >> 4); };
    return {w(r6), w(g6), w(b6)};
}

// Palette indices are resolved with the palette as it stands at the call, not as it was when the
// frame was drawn. at() throws for a pixel that was not recorded.
std::array<uint8_t, 3> PixelRgb(const SinkFrame& frame, uint64_t x, uint64_t y) {
    const std::vector<uint8_t>& line = frame.lines.at(y);
    if (frame.bpp == 8) return video_sink->palette[line.at(x)];
    return From565(static_cast<uint16_t>(line.at(2 * x) | line.at(2 * x + 1) << 8));
}

std::array<uint8_t, 3> From565(uint16_t v) {
    const uint8_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
    return {static_cast<uint8_t>(r5 << 3 | r5 >> 2), static_cast<uint8_t>(g6 << 2 | g6 >> 4),
            static_cast<uint8_t>(b5 << 3 | b5 >> 2)};
}

// A file that cannot be opened leaves memory and CPU untouched. The reset precedes the jump, as it
// would otherwise discard the entry point.
bool LoadGuestProgram(const std::string& name) {
    std::ifstream file(std::string(VELMOR_GUEST_DIR) + "/" + name, std::ios::binary);
    if (!file) return false;
    const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
    std::copy(code.begin(), code.end(), MEMORY_HostBase() + GUEST_LOAD_ADDRESS);
    CPU_Reset();
    CPU_FarJump(false, 0, GUEST_LOAD_ADDRESS, 0);
    CPU_SetCore(CORE_NORMAL);
    return true;
}

std::string WriteFramePng(const SinkFrame& frame, const std::string& name) {
    const std::string path = name + ".png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "(not written)";
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::fwrite(kSignature, 1, 8, f);
    // The height is the number of lines recorded, not frame.height, so the header matches the rows
    // written below.
    const uint32_t w = static_cast<uint32_t>(frame.width), h = static_cast<uint32_t>(frame.lines.size());
    std::vector<uint8_t> ihdr;
    Be32(ihdr, w);
    Be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(f, "IHDR", ihdr);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < h; ++y) {
        // Filter type 0, required before every PNG row: the bytes follow unfiltered.
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) {
            const auto c = PixelRgb(frame, x, y);
            raw.insert(raw.end(), c.begin(), c.end());
        }
    }
    // zlib stream of stored deflate blocks
    std::vector<uint8_t> z = {0x78, 0x01};
    // Adler-32 of the uncompressed rows: a is 1 plus the byte sum, b the sum of the successive a
    // values. It follows the last block with b in the high half.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block has a 16-bit length, followed by its complement. A 320x200 frame makes 200 *
    // 961 = 192200 bytes, split into 65535, 65535 and 61130, the last flagged final. An empty
    // frame still needs one final block of length 0, hence the pos == 0 test and the break.
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        z.push_back(pos + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (n == 0) break;
    }
    Be32(z, b << 16 | a);
    Chunk(f, "IDAT", z);
    Chunk(f, "IEND", {});
    std::fclose(f);
    return path;
}

VideoMachine::VideoMachine(const std::string& machine_type) {
    // Sink and hooks go in before the build, so that any render call made during it finds them.
    video_sink = &sink;
    VGA_Render = {SinkSetFormat, SinkBegin, SinkFinish, SinkPalette};
    machine_ = MACHINE_Build("[velmor]\nmachine=" + machine_type + "\n");
    cycles_per_ms = CYCLES_PER_MS;
    cycles_banked = CYCLES_PER_MS;
    cycles_left_slice = 0;
    cycles_autoadjust = false;
    guest_regs.flags = 0x2;   // IF clear: interrupt requests stay pending where tests can see them
}

// Tears down in reverse: the machine goes while the sink still exists, and the hooks are replaced
// before video_sink becomes null.
VideoMachine::~VideoMachine() {
    machine_.reset();
    VGA_RenderDefault();
    RENDER_LineHook = SinkIdle;
    video_sink = nullptr;
}

double VideoMachine::Now() { return PIC_CurrentMs(); }

void VideoMachine::Advance(double ms) { AdvanceTo(PIC_CurrentMs() + ms); }

void VideoMachine::AdvanceTo(double target) { StepTimeTo(target, CYCLES_PER_MS); }

void VideoMachine::Out(uint32_t port, uint8_t v) { IO_WriteByte(port, v); }
uint8_t VideoMachine::In(uint32_t port) { return IO_ReadByte(port); }
// A word write puts the low byte in the index port and the high byte in the data port after it:
// Seq(2, 0x0F) writes 0x0F02.
void VideoMachine::Seq(uint8_t index, uint8_t v) { IO_WriteWord(0x3C4, static_cast<uint32_t>(v) << 8 | index); }
void VideoMachine::Gc(uint8_t index, uint8_t v) { IO_WriteWord(0x3CE, static_cast<uint32_t>(v) << 8 | index); }
void VideoMachine::Crtc(uint8_t index, uint8_t v) {
    IO_WriteByte(0x3D4, index);
    IO_WriteByte(0x3D5, v);
}
uint8_t VideoMachine::CrtcRead(uint8_t index) {
    IO_WriteByte(0x3D4, index);
    return IO_ReadByte(0x3D5);
}
// Index and value share port 3C0h, and reading 3DAh makes the next write count as the index.
void VideoMachine::Attr(uint8_t index, uint8_t v) {
    IO_ReadByte(0x3DA);
    IO_WriteByte(0x3C0, index);
    IO_WriteByte(0x3C0, v);
}
void VideoMachine::DisplayOn() {
    IO_ReadByte(0x3DA);
    IO_WriteByte(0x3C0, 0x20);
}
void VideoMachine::Dac(uint8_t entry, uint8_t r, uint8_t g, uint8_t b) {
    IO_WriteByte(0x3C8, entry);
    IO_WriteByte(0x3C9, r);
    IO_WriteByte(0x3C9, g);
    IO_WriteByte(0x3C9, b);
}
std::array<uint8_t, 3> VideoMachine::DacRead(uint8_t entry) {
    IO_WriteByte(0x3C7, entry);
    std::array<uint8_t, 3> c;
    for (uint8_t& v : c) v = IO_ReadByte(0x3C9);
    return c;
}

// Miscellaneous output goes first: its bit 0, set in all four records above, places the CRTC and
// status ports at 3D4h and 3DAh, which the later steps use.
void VideoMachine::LoadRecord(const ModeRecord& r) {
    Out(0x3C2, r.misc);
    for (uint8_t i = 0; i < 4; ++i) Seq(static_cast<uint8_t>(i + 1), r.seq[i]);
    // Bit 7 of register 11h write-protects registers 0 to 7. Mode 3 holds 8Eh there, so 0Eh is
    // written first; the loop then restores 8Eh after registers 0 to 7 are in.
    Crtc(0x11, r.crtc[0x11] & 0x7F);
    for (uint8_t i = 0; i < 25; ++i) Crtc(i, r.crtc[i]);
    for (uint8_t i = 0; i < 20; ++i) Attr(i, r.attr[i]);
    for (uint8_t i = 0; i < 9; ++i) Gc(i, r.gctl[i]);
    DisplayOn();
}

// Steps at most 8000 * 0.25 = 2000 emulated ms. A frame already under way at the call does not
// count, because its start lies before since. On timeout the result is an empty frame, so callers
// should check for lines.
const SinkFrame& VideoMachine::NextFrame() {
    const double since = Now();
    for (int i = 0; i < 8000; ++i) {
        Advance(0.25);
        if (!video_sink->frames.empty() && video_sink->frames.back().startMs >= since) return video_sink->frames.back();
    }
    static const SinkFrame none;
    return none;
}

std::string ScreenMismatch(uint32_t width, uint32_t height,
                           const std::function<std::array<uint8_t, 3>(uint32_t x, uint32_t y)>& want) {
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t rgb = GFX_ScreenPixel(x, y);
            const uint8_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
            const std::array<uint8_t, 3> w = want(x, y);
            // Dropping the low bits first lets rounding pass: a wanted blue of 4 matches 0, as
            // both shift to 0.
            if ((r >> 3) != (w[0] >> 3) || (g >> 2) != (w[1] >> 2) || (b >> 3) != (w[2] >> 3))
                return "screen pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(r) + "/" +
                       std::to_string(g) + "/" + std::to_string(b) + ", want " + std::to_string(w[0]) + "/" +
                       std::to_string(w[1]) + "/" + std::to_string(w[2]);
        }
    return "";
}
