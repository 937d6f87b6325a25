// The message table: every user-visible text by key, with built-in texts and an optional
// language file. The first registration of a key wins, so texts loaded from a language file
// survive modules that register their defaults later. Texts are used as printf formats, so a
// language-file text is kept only when it takes the same arguments as the built-in text (checked
// when the file is read, or when the built-in text is registered after it); others are logged.
#pragma once
class Section;

void        MSG_Register(const char* key, const char* text);
void        MSG_Replace(const char* key, const char* text);
const char* MSG_Lookup(const char* key);   // "Message not Found!\n" when the key is missing
void        MSG_ReadLanguageFile(const char* path);
bool        MSG_WriteLanguageFile(const char* path);   // false when the file cannot be written
void        MSG_Create(Section* sec);   // picks the language file ("-lang", then "language")
// Empties the table, as in a fresh process; only the machine builder calls this.
void        MSG_ResetProcessState();

inline constexpr const char* MSG_NOT_FOUND = "Message not Found!\n";

// Whether two printf formats take the same arguments (flags, widths and precisions aside).
bool MSG_SameConversions(const char* a, const char* b);
// Whether text may be used in place of format: the same arguments, and no conversion wider or
// more precise than format's (nor than 255).
bool MSG_FitsFormat(const char* text, const char* format);
