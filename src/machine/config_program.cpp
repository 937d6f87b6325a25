// CONFIG.COM. Switches are tried in a fixed order and the first that matches decides:
// -writeconf/-wc, -writelang/-wl, -securemode, -get, then the setting forms (-set, or
// "section property value", "section property=value", "property value", "property=value").
//
// File names come from guest code, which may not choose where the host writes: a name is taken
// inside the user's configuration directory only, relative, without "..", through real
// directories (no symbolic link), and the file is written whole under a temporary name and
// renamed over the target.
#include "machine/config_program.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdshell/shell.h"
#include "machine/config.h"
#include "machine/config_internal.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/programs.h"

namespace {

constexpr size_t kSettingTextMax = 1023;   // the setting text's buffer holds 1024 bytes
constexpr uint8_t kFailed = 1;

// The host path for a guest-given file name inside the configuration directory, or false.
bool ConfigDirPath(const std::string& name, std::string& out) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    std::vector<std::string> parts;
    std::string part;
    for (const char c : name + "/") {
        if (c != '/' && c != '\\') {
            part.push_back(c);
            continue;
        }
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    }
    if (parts.empty() || name.back() == '/' || name.back() == '\\') return false;
    std::string path;
    HOST_CreateConfigDir(path);
    struct stat info;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        path += parts[i];
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        path += '/';
    }
    path += parts.back();
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return false;
    out = path;
    return true;
}

class CONFIG final : public Program {
public:
    void Execute() override;

private:
    enum class FileKind { Configuration, Language };
    void WriteHostFile(FileKind kind, const std::string& name);
    void GetSetting();
    void ChangeSetting(bool with_set);
    void Fail(const char* key) {
        Print(MSG_Lookup(key));
        exit_code = kFailed;
    }
};

void CONFIG::Execute() {
    std::string file;
    if (cmd->ValueAfter("-writeconf", file, true) || cmd->ValueAfter("-wc", file, true)) {
        WriteHostFile(FileKind::Configuration, file);
        return;
    }
    if (cmd->ValueAfter("-writelang", file, true) || cmd->ValueAfter("-wl", file, true)) {
        WriteHostFile(FileKind::Language, file);
        return;
    }
    if (cmd->HasSwitch("-securemode", true)) {
        if (the_config) the_config->secure_mode = true;
        Print(MSG_Lookup("PROGRAM_CONFIG_SECURE_ON"));
        return;
    }
    if (cmd->ValueAfter("-get", temp_line, true)) {
        GetSetting();
        return;
    }
    ChangeSetting(cmd->ValueAfter("-set", temp_line, true));
}

void CONFIG::WriteHostFile(FileKind kind, const std::string& name) {
    if (!the_config || the_config->secure_mode) {
        Fail("PROGRAM_CONFIG_SECURE_DISALLOW");
        return;
    }
    std::string path;
    bool written = ConfigDirPath(name, path);
    if (written) {
        written = kind == FileKind::Configuration ? the_config->WriteFile(path)
                                                  : MSG_WriteLanguageFile(path.c_str());
    }
    if (!written) {
        Print(MSG_Lookup("PROGRAM_CONFIG_FILE_ERROR"), name.c_str());
        exit_code = kFailed;
    }
}

void CONFIG::GetSetting() {
    std::string rest;
    if (cmd->AllJoined(rest)) temp_line += " " + rest;
    const size_t blank = temp_line.find(' ');
    if (blank == std::string::npos) {
        Fail("PROGRAM_CONFIG_GET_SYNTAX");
        return;
    }
    const std::string section_name = temp_line.substr(0, blank);
    const std::string property = temp_line.substr(blank + 1);
    const Section* sec = the_config ? the_config->FindSection(section_name) : nullptr;
    if (!sec) {
        Print(MSG_Lookup("PROGRAM_CONFIG_SECTION_ERROR"), section_name.c_str());
        exit_code = kFailed;
        return;
    }
    const std::string value = sec->QueryValue(property);
    if (value == PROP_NOT_EXIST) {
        Print(MSG_Lookup("PROGRAM_CONFIG_NO_PROPERTY"), property.c_str(), section_name.c_str());
        exit_code = kFailed;
        return;
    }
    Print("%s", value.c_str());
    // The first shell keeps the value as CONFIG; without it there is no environment to leave it in.
    if (RootShell && !RootShell->SetEnvVar("CONFIG", value.c_str())) Fail("SHELL_CMD_SET_OUT_OF_SPACE");
}

void CONFIG::ChangeSetting(bool with_set) {
    std::string text;
    std::string rest;
    const bool has_rest = cmd->AllJoined(rest);
    if (with_set) text = has_rest ? temp_line + " " + rest : temp_line;
    else if (has_rest) text = rest;
    else {
        Fail("PROGRAM_CONFIG_USAGE");
        return;
    }
    if (text.size() > kSettingTextMax) text.resize(kSettingTextMax);
    size_t split = text.find(' ');
    if (split == std::string::npos) split = text.find('=');
    if (split == std::string::npos) {
        Fail("PROGRAM_CONFIG_USAGE");
        return;
    }
    const std::string word = text.substr(0, split);
    std::string line = text.substr(split + 1);
    std::string section_name = word;
    if (line.find('=') == std::string::npos) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            line[blank] = '=';
        } else {
            const Section* owner = the_config ? the_config->SectionOfProperty(word) : nullptr;
            if (!owner) {
                // "config fixed cycles": the words the wrong way round; nothing is said.
                if (the_config && the_config->SectionOfProperty(line)) exit_code = kFailed;
                else Fail("PROGRAM_CONFIG_PROPERTY_ERROR");
                return;
            }
            section_name = owner->Name();
            line = word + "=" + line;
        }
    }
    Section* sec = the_config ? the_config->FindSection(section_name) : nullptr;
    if (!sec) {
        Print(MSG_Lookup("PROGRAM_CONFIG_SECTION_ERROR"), section_name.c_str());
        exit_code = kFailed;
        return;
    }
    // A line that names no setting of the section changes nothing, so the modules that run
    // under the guest are not rebuilt for it.
    const std::string property = config_detail::TrimBlanks(line.substr(0, line.find('=')));
    if (sec->QueryValue(property) == PROP_NOT_EXIST) {
        exit_code = kFailed;
        return;
    }
    sec->RunDestroyFunctions(false);
    sec->ParseLine(line);
    sec->RunInitFunctions(false);
}

}  // namespace

void PROGRAMS_MakeCONFIG(Program** out) { *out = new CONFIG; }

void CONFIG_RegisterMessages() {
    MSG_Register("PROGRAM_CONFIG_FILE_ERROR", "Can't open file %s\n");
    MSG_Register("PROGRAM_CONFIG_USAGE",
                 "Config tool:\nUse -writeconf filename to write the current config.\n"
                 "Use -writelang filename to write the current language strings.\n");
    MSG_Register("PROGRAM_CONFIG_SECURE_ON", "Switched to secure mode.\n");
    MSG_Register("PROGRAM_CONFIG_SECURE_DISALLOW", "This operation is not permitted in secure mode.\n");
    MSG_Register("PROGRAM_CONFIG_SECTION_ERROR", "Section %s doesn't exist.\n");
    MSG_Register("PROGRAM_CONFIG_PROPERTY_ERROR", "No such section or property.\n");
    MSG_Register("PROGRAM_CONFIG_NO_PROPERTY", "There is no property %s in section %s.\n");
    MSG_Register("PROGRAM_CONFIG_GET_SYNTAX", "Correct syntax: config -get \"section property\".\n");
    // -get leaves the value in the first shell's environment, which may be full.
    MSG_Register("SHELL_CMD_SET_OUT_OF_SPACE", "Not enough environment space left.\n");
}
