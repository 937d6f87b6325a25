// Shell commands on the environment, conditions and the console: SET, PATH, IF, CHOICE, ECHO,
// REM, PAUSE, CLS, EXIT, VER and LOADHIGH/LH. Each gets the rest of the line from the character
// that ended its command word.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "chipset/memory.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_memory.h"
#include "machine/callback.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/version.h"
#include "processor/cpu.h"

namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

char* SkipBlanks(char* p) {
    while (IsBlankChar(*p)) ++p;
    return p;
}

// An '=' counts as a separator, so "PATH=C:\" and "PATH C:\" leave the same text to work on.
char* SkipSpacesAndEquals(char* p) {
    while (IsBlankChar(*p) || *p == '=') ++p;
    return p;
}

// Appends at most what still fits in a line, so no expansion grows past one.
void AppendBounded(std::string& out, const char* text, size_t count) {
    // One byte stays free for the terminating null, which lets CMD_PATH copy size() + 1 bytes into
    // an array of SHELL_LINE_SIZE.
    const size_t limit = SHELL_LINE_SIZE - 1;
    if (out.size() >= limit) return;
    out.append(text, std::min(count, limit - out.size()));
}

uint32_t ListOfLists() { return static_cast<uint32_t>(DOS_LOL_SEG) << 4; }

}  // namespace

// An empty argument lists the environment, a bare name prints its entry, and a text with '='
// stores a value after expanding %NAME% in it. The argument is cut in place at the '=', so the
// buffer must be writable.
void DOS_Shell::CMD_SET(char* args) {
    if (HelpRequested(args, "SET")) return;
    char* p = SkipBlanks(args);
    std::string entry;
    if (!*p) {
        const unsigned count = EnvCount();
        for (unsigned i = 0; i < count; ++i)
            if (GetEnvAt(i, entry)) Print("%s\n", entry.c_str());
        return;
    }
    // The first '=' splits name from value, so "SET A=b=c" stores "b=c" under A.
    char* eq = std::strchr(p, '=');
    if (!eq) {
        if (!GetEnvVar(p, entry)) {
            Print(MSG_Lookup("SHELL_CMD_SET_NOT_SET"), p);
            entry.clear();
        }
        Print("%s\r\n", entry.c_str());   // an empty line when it is not set
        return;
    }
    *eq = 0;
    std::string value;
    // With A=1 set, "x%A%y" becomes "x1y" and "50%%" becomes "50%"; a name that is not set adds
    // nothing. Expanded text is appended without being scanned again, so a percent sign inside it
    // starts no further expansion.
    for (const char* s = eq + 1; *s;) {
        if (*s != '%') {
            AppendBounded(value, s++, 1);
            continue;
        }
        if (s[1] == '%') {
            AppendBounded(value, "%", 1);
            s += 2;
            continue;
        }
        const char* close = std::strchr(s + 1, '%');
        if (!close) {   // a lone '%' is dropped
            ++s;
            continue;
        }
        const std::string name(s + 1, close);
        std::string found;
        if (GetEnvVar(name.c_str(), found)) {
            // GetEnvVar yields the whole "NAME=value" entry, so the copy starts behind its first
            // '='.
            const size_t at = found.find('=');
            if (at != std::string::npos) AppendBounded(value, found.c_str() + at + 1, found.size() - at - 1);
        }
        s = close + 1;
    }
    if (!SetEnvVar(p, value.c_str())) Print("%s", MSG_Lookup("SHELL_CMD_SET_OUT_OF_SPACE"));
}

// Setting goes through ProcessLine as a "set PATH=" line, so the new path gets the same handling
// as a typed SET, including its %NAME% expansion.
void DOS_Shell::CMD_PATH(char* args) {
    if (HelpRequested(args, "PATH")) return;
    if (*args) {
        const char* rest = SkipSpacesAndEquals(args);
        std::string text = "set PATH=";
        AppendBounded(text, rest, std::strlen(rest));
        char line[SHELL_LINE_SIZE];
        std::memcpy(line, text.c_str(), text.size() + 1);
        ProcessLine(line);
        return;
    }
    std::string path;
    if (GetEnvVar("PATH", path)) Print("%s", path.c_str());
    else Print("PATH=(null)");
}

// Strips any leading NOTs, then tries ERRORLEVEL, EXIST and finally a text comparison. Each form
// leaves a pointer at the rest of the line and hands that to RunCommand when the condition holds.
void DOS_Shell::CMD_IF(char* args) {
    if (HelpRequested(args, "IF")) return;
    bool negate = false;
    char* p = args;
    for (;;) {
        p = SkipSpacesAndEquals(p);
        // The separator after NOT is required, so a first operand such as "NOTE" stays text. Each
        // NOT flips the flag, and two cancel out.
        if (strncasecmp(p, "NOT", 3) == 0 && (IsBlankChar(p[3]) || p[3] == '=')) {
            negate = !negate;
            p += 3;
            continue;
        }
        break;
    }

    if (strncasecmp(p, "ERRORLEVEL", 10) == 0) {
        p = SkipSpacesAndEquals(p + 10);
        char* word = NextWord(&p);
        if (!std::isdigit(static_cast<unsigned char>(*word))) {
            Print("%s", MSG_Lookup("SHELL_CMD_IF_ERRORLEVEL_MISSING_NUMBER"));
            return;
        }
        unsigned level = 0;
        for (const char* d = word; *d; ++d) {
            if (!std::isdigit(static_cast<unsigned char>(*d))) {
                Print("%s", MSG_Lookup("SHELL_CMD_IF_ERRORLEVEL_INVALID_NUMBER"));
                return;
            }
            // The mask keeps the level within a byte, like the return code it is compared with:
            // 300 becomes 44.
            level = (level * 10 + static_cast<unsigned>(*d - '0')) & 0xFF;
        }
        // The test is "at least": with return code 2, ERRORLEVEL 1 holds and ERRORLEVEL 3 does
        // not. Comparing with negate by != inverts the outcome when NOT was given.
        if ((dos.return_code >= level) != negate) RunCommand(p);
        return;
    }

    if (strncasecmp(p, "EXIST ", 6) == 0) {
        p = SkipBlanks(p + 6);
        char* name = NextWord(&p);
        if (!*name) {
            Print("%s", MSG_Lookup("SHELL_CMD_IF_EXIST_MISSING_FILENAME"));
            return;
        }
        // The search writes its result to the current DTA, so it is pointed at the shell's
        // temporary one meanwhile. The old address goes back before RunCommand, so the command
        // starts with the DTA that was set before.
        const uint32_t saved_dta = DOS_CurrentDta();
        DOS_SetCurrentDta(dos.tables.temp_dta);
        const bool found = DOS_FindFirst(name, 0xFFF7);
        DOS_SetCurrentDta(saved_dta);
        if (found != negate) RunCommand(p);
        return;
    }

    // first==second command
    char* first_end = p;
    while (*first_end && !IsBlankChar(*first_end) && *first_end != '=') ++first_end;
    if (!*first_end) {
        SyntaxError();
        return;
    }
    // Blanks may stand before the "==", but its two signs must be adjacent: "a ==b" is accepted
    // and "a= =b" is a syntax error.
    char* eq = std::strchr(first_end, '=');
    if (!eq || eq[1] != '=') {
        SyntaxError();
        return;
    }
    const std::string first(p, first_end);
    char* second = SkipSpacesAndEquals(eq + 2);
    char* second_end = second;
    while (*second_end && !IsBlankChar(*second_end) && *second_end != '=') ++second_end;
    // A missing second operand, or no command after it, ends IF without a message.
    if (second_end == second || !*second_end) return;
    const std::string second_word(second, second_end);
    // Operands compare with case, unlike the keywords above, and quotes are ordinary characters of
    // the word.
    if ((first == second_word) != negate) RunCommand(SkipSpacesAndEquals(second_end));
}

// Prints the prompt and the choices, then reads keys until one matches. The answer is the key's
// position in the list, left in dos.return_code for IF ERRORLEVEL.
void DOS_Shell::CMD_CHOICE(char* args) {
    if (HelpRequested(args, "CHOICE")) return;
    const bool hide_choices = TakeSlashSwitch(args, "N");
    const bool case_sensitive = TakeSlashSwitch(args, "S");
    TakeSlashSwitch(args, "T");
    char* text = SkipBlanks(args);

    std::string choices;
    const char* prompt = nullptr;
    // The length is taken before the switch is looked up, so a prompt behind a switch that was cut
    // off with a null can still be found. For "/C:AB Go?" the total is 9 and the switch ends at 5,
    // so the prompt starts at 6.
    const size_t total = std::strlen(text);
    if (char* slash = FirstSlashSwitch(text)) {
        if (slash[1] != 'C' && slash[1] != 'c') {
            Print(MSG_Lookup("SHELL_ILLEGAL_SWITCH"), slash);
            return;
        }
        const char* c = slash + 2;
        if (*c == ':') ++c;
        choices = c;
        const size_t end = static_cast<size_t>(slash - text) + std::strlen(slash);
        if (slash == text) prompt = end < total ? text + end + 1 : nullptr;
        else prompt = text;
    } else {
        prompt = text;
    }
    // From here on the list has at least one character, which the choices.back() call below relies
    // on.
    if (choices.empty()) choices = "yn";
    // Without /S both the list and each key are raised to capitals, so either case matches.
    if (!case_sensitive)
        for (char& ch : choices) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    bool printed = false;
    if (prompt && *prompt) {
        std::string shown = prompt;
        shown.erase(0, shown.find_first_not_of(" \t") == std::string::npos ? shown.size()
                                                                            : shown.find_first_not_of(" \t"));
        // One enclosing pair of quotes is removed; a lone quote is kept, as the size test stops it
        // from counting as both ends.
        if (shown.size() > 1 && shown.front() == '"' && shown.back() == '"') shown = shown.substr(1, shown.size() - 2);
        Print("%s", shown.c_str());
        printed = true;
    }
    if (!hide_choices) {
        if (printed) Print(" ");
        Print("[");
        for (size_t i = 0; i + 1 < choices.size(); ++i) Print("%c,", choices[i]);
        Print("%c]?", choices.back());
    }

    for (;;) {
        uint8_t c = 0;
        uint16_t n = 1;
        if (!DOS_ReadHandle(0, &c, &n) || n == 0) {
            // Input has run out: no choice was made.
            dos.return_code = 255;
            return;
        }
        if (c == 0) continue;
        if (!case_sensitive) c = static_cast<uint8_t>(std::toupper(c));
        const size_t at = choices.find(static_cast<char>(c));
        if (at == std::string::npos) continue;
        n = 1;
        DOS_WriteHandle(1, &c, &n);
        // Positions count from 1: with "YN", N gives 2. As ERRORLEVEL means "at least", a batch
        // file has to test the highest number first.
        dos.return_code = static_cast<uint8_t>(at + 1);
        return;
    }
}

// The argument still begins with the character that ended the command word. One such character is
// dropped on output, so "ECHO." prints an empty line and further blanks are kept.
void DOS_Shell::CMD_ECHO(char* args) {
    if (!*args) {
        Print("%s", MSG_Lookup(echo ? "SHELL_CMD_ECHO_ON" : "SHELL_CMD_ECHO_OFF"));
        return;
    }
    char copy[512];
    std::strncpy(copy, args, sizeof(copy) - 1);
    // strncpy writes no null when the text fills the buffer; longer text is cut to 511 characters.
    copy[sizeof(copy) - 1] = 0;
    char* text = SkipBlanks(copy);
    if (strcasecmp(text, "OFF") == 0) {
        echo = false;
        return;
    }
    if (strcasecmp(text, "ON") == 0) {
        echo = true;
        return;
    }
    // Help is given just when "/?" is the whole text, so a line that merely contains it is still
    // printed.
    if (std::strcmp(text, "/?") == 0) {
        HelpRequested(text, "ECHO");
        return;
    }
    const size_t len = std::strlen(copy);
    PrintRaw(copy + 1);
    // Text that already ends in a carriage return gets the line feed alone, so the line ends in
    // one CR LF pair.
    PrintRaw(len && copy[len - 1] == '\r' ? "\n" : "\r\n");
}

void DOS_Shell::CMD_REM(char* args) { HelpRequested(args, "REM"); }

void DOS_Shell::CMD_PAUSE(char* args) {
    if (HelpRequested(args, "PAUSE")) return;
    Print("%s", MSG_Lookup("SHELL_CMD_PAUSE"));
    uint8_t c = 0;
    uint16_t n = 1;
    DOS_ReadHandle(0, &c, &n);   // returns at once at the end of input
}

void DOS_Shell::CMD_CLS(char* args) {
    if (HelpRequested(args, "CLS")) return;
    // AX = 0003h asks the video BIOS for text mode 3, and setting the mode clears the screen. The
    // upper half of EAX is kept.
    guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | 0x0003;
    CALLBACK_RunRealInt(0x10);
}

void DOS_Shell::CMD_EXIT(char* args) {
    if (!HelpRequested(args, "EXIT")) exit = true;
}

// Without arguments it prints the version; "VER SET 6 22" makes DOS report 6.22 from then on.
// Another first word is ignored without a message.
void DOS_Shell::CMD_VER(char* args) {
    if (HelpRequested(args, "VER")) return;
    char* p = SkipBlanks(args);
    if (!*p) {
        Print(MSG_Lookup("SHELL_CMD_VER_VER"), VELMOR_VERSION, dos.version_major, dos.version_minor);
        return;
    }
    const char* word = NextWord(&p);
    if (strcasecmp(word, "set") != 0) return;
    const char* major = NextWord(&p);
    dos.version_major = static_cast<uint8_t>(DecimalToInt(major));
    dos.version_minor = static_cast<uint8_t>(DecimalToInt(p));
}

void DOS_Shell::CMD_LOADHIGH(char* args) {
    if (HelpRequested(args, "LOADHIGH")) return;
    const uint32_t lol = ListOfLists();
    // Unless this word holds 0x9FFF, the command runs as an ordinary line and no allocation
    // setting is touched.
    if (MEMORY_ReadWord(lol + 0x8C) != 0x9FFF) {
        ProcessLine(args);
        return;
    }
    const uint8_t old_link = MEMORY_ReadByte(lol + 0x89) & 1;
    const uint16_t old_strategy = DOS_GetAllocStrategy();
    if (!old_link) DOS_LinkUpperChain(1);
    // Strategy 80h is DOS's first fit that tries upper memory before conventional memory; the
    // chain is linked first so that upper blocks can be reached.
    DOS_SetAllocStrategy(0x80);
    ProcessLine(args);
    // The link is read again because the command may have changed it itself. Both settings are
    // global to DOS, so leaving them altered would affect whatever loads next.
    if ((MEMORY_ReadByte(lol + 0x89) & 1) != old_link) DOS_LinkUpperChain(old_link);
    DOS_SetAllocStrategy(old_strategy & 0xFF);
}
