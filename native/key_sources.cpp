// SPDX-License-Identifier: BSD-2-Clause
#include "key_sources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "console.h"
#include "file_io.h"
#include "platform.h"

namespace zeph::host {
namespace {

// Filled by TakeKeysFromEnvironment and handed out by reference from the accessors below, so what
// a caller sees through such a reference goes away with ForgetKeySources.
Secret g_envKek, g_envWrapped;

// Kept apart from the keys because a variable set to nothing still counts as present, which an
// empty Secret could not tell from one that was never set.
bool g_envHasKek = false, g_envHasWrapped = false;

// Key text longer than any key is refused before it is held.
Secret Held(const char* text, size_t size, const std::string& option)
{
    // The longest text that passes is kCapacity - 1 characters, the same length TakeVariable cuts
    // to. The message gives the length and never the text, since the text may be a key.
    if (size >= Secret::kCapacity)
        throw UsageError(option + ": far too long for a key (" + std::to_string(size) + " characters)");
    return Secret(std::string_view(text, size));
}

// The order matters: `value` points into the environment's own memory, so it is copied first, then
// wiped, and the name removed last. A variable that is not set leaves `into` and `present` as they
// were.
void TakeVariable(const char* name, Secret& into, bool& present)
{
    char* value = std::getenv(name);
    if (value == nullptr) return;
    present = true;
    const size_t n = std::strlen(value);
    if (n < Secret::kCapacity)
        into = std::string_view(value, n);
    else
        into = std::string_view(value, Secret::kCapacity - 1);  // refused by its length check later
    SecureWipe(value, n);
    RemoveEnvironmentVariable(name);
}

// The first line of a key file's `raw` bytes as UTF-8 into `line` (room
// for 3 bytes per 2 of raw), its length returned. Taken as the tools of
// each system write text: a UTF-8 BOM (Notepad), UTF-16 with its BOM
// (PowerShell's > and Out-File), CR LF, and blanks before the line end
// (cmd's echo KEY > file).
size_t FirstLineOfText(const char* raw, size_t size, char* line)
{
    // Read as unsigned bytes: where plain char is signed, 0xFF would compare as -1 and no byte
    // order mark would be recognised.
    const auto* b = reinterpret_cast<const uint8_t*>(raw);
    size_t n = 0;
    if (size >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool little = b[0] == 0xFF;
        // Starts past the two-byte mark. An odd last byte is dropped, which also covers a read
        // that stopped between the two halves of a little-endian line feed.
        for (size_t i = 2; i + 1 < size; i += 2) {
            const unsigned u = little ? b[i] | unsigned{b[i + 1]} << 8 : unsigned{b[i]} << 8 | b[i + 1];
            if (u == '\n') break;
            if (u < 0x80) {
                line[n++] = static_cast<char>(u);
            } else if (u < 0x800) {
                // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
                line[n++] = static_cast<char>(0xC0 | (u >> 6));
                line[n++] = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                line[n++] = static_cast<char>(0xE0 | (u >> 12));
                line[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                line[n++] = static_cast<char>(0x80 | (u & 0x3F));
            }
        }
    } else {
        size_t i = size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
        for (; i < size && raw[i] != '\n'; ++i) line[n++] = raw[i];
    }
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
    return n;
}

}  // namespace

// For `zeph --kek K a` the words become "--kek", "" and "a", with K held under index 1; for `zeph
// --kek=K a` they are "--kek=" and "a", with K held under index 0.
CommandLine TakeCommandLine(int argc, char** argv, const std::vector<std::string>& keyOptions)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            // The "--" itself is kept as a word, and everything after it is copied untouched, even
            // a word that looks like a key option.
            for (; i < argc; ++i) line.words.emplace_back(argv[i]);
            break;
        }
        char* value = nullptr;
        std::string spelled;
        for (const std::string& option : keyOptions) {
            const size_t n = option.size();
            // This compares only a prefix, so the character after it decides below: with the
            // option "kek", the word "--kek-file" matches here but has '-' next, and the search
            // goes on to the other options.
            if (std::strncmp(a, "--", 2) != 0 || std::strncmp(a + 2, option.c_str(), n) != 0) continue;
            spelled = "--" + option;
            if (a[2 + n] == '=') {
                value = a + 3 + n;
                line.words.push_back(spelled + "=");
            } else if (a[2 + n] == '\0' && i + 1 < argc) {
                line.words.push_back(spelled);
                // The next word is taken whatever it looks like, even if it starts with "--"; the
                // increment keeps the outer loop from seeing it again.
                value = argv[++i];
                line.words.emplace_back();
            } else {
                // Also reached when the option is the last word and has no value: it is then kept
                // as an ordinary word.
                continue;
            }
            break;
        }
        if (value == nullptr) {
            line.words.emplace_back(a);
            continue;
        }
        // Measured before the overwriting, which replaces exactly these characters and keeps the
        // terminating zero, so the argument's length stays the same.
        const size_t size = std::strlen(value);
        line.held[line.words.size() - 1] = Held(value, size, spelled);
        // Visible to others until here; the man pages say so.
        std::memset(value, 'x', size);
    }
    return line;
}

// Has to run before the four accessors below mean anything. A second call finds the variables gone
// and changes nothing.
void TakeKeysFromEnvironment()
{
    TakeVariable("ZEPH_KEK", g_envKek, g_envHasKek);
    TakeVariable("ZEPH_WRAPPED_KEY", g_envWrapped, g_envHasWrapped);
}
const Secret& KekFromEnvironment()
{
    return g_envKek;
}
const Secret& WrappedKeyFromEnvironment()
{
    return g_envWrapped;
}
bool KekInEnvironment()
{
    return g_envHasKek;
}
bool WrappedKeyInEnvironment()
{
    return g_envHasWrapped;
}

// Only the keys are cleared: KekInEnvironment and WrappedKeyInEnvironment go on answering as
// before.
void ForgetKeySources()
{
    for (Secret* s : {&g_envKek, &g_envWrapped}) s->Clear();
}

namespace {

// The first line of a key file, and what may be said of it.
Secret FirstLineOf(const std::string& path, std::string* warning);

}  // namespace

Secret KeyFromFile(const std::string& path)
{
    std::string warning;
    Secret s = FirstLineOf(path, &warning);
    if (!warning.empty()) Say("warning: " + warning);
    return s;
}

// The warning is stored before the digits are checked, so the caller has it even when the key is
// then refused. Text too long to hold throws UsageError from FirstLineOf, outside the try, and is
// not turned into a Failure.
KeyArg KeyArgFromFile(const std::string& path, bool kek, std::string* warning)
{
    KeyArg key;
    key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
    std::string said;
    key.hex = FirstLineOf(path, &said);
    if (warning != nullptr) *warning = said;
    try {
        CheckHex(key.hex, kek ? kKekDigits : kWrappedDigits, path);
    } catch (const Error& e) {
        throw Failure(path, kek ? "not a KEK (10 hex digits) on its first line"
                                : "not a WrappedKeyBlock (32 hex digits) on its first line");
    }
    return key;
}

std::string UserKeyFilePath()
{
#if defined(_WIN32)
    return "";
#else
    // An empty value fails the test for '/' just as a relative one does, and HOME is used instead.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The base directory specification: a relative value is to be ignored.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/zeph/keys";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.config/zeph/keys";
#endif
}

// Problems with the file are reported in the result, not thrown. A missing file leaves `present`
// false; an unusable one sets `refused`; a file of only blanks and comments is present, not
// refused, and gives an empty ring.
KeyFileKeys KeysFromKeyFile(const std::string& path)
{
    KeyFileKeys got;
    got.ring.kind = KeyArg::Kind::Ring;
    if (path.empty()) return got;
    // Without the flag, a FIFO under this name could block the open until a writer came; opened
    // this way, it reaches the regular file check below and is refused.
    const int fd = OpenForReading(path, kOpenNonBlocking);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return got;
        got.present = true;
        got.refused = path + ": " + std::strerror(errno);
        return got;
    }
    got.present = true;
    FileInfo info;
    uint64_t owner = 0;
    if (!InfoOf(fd, info) || !info.IsRegular()) {
        got.refused = path + ": not a regular file";
    } else if (OwnedByAnotherUser(fd, owner) || !info.ownedByUser) {
        // Stricter than FirstLineOf, which asks only the first of these two questions.
        got.refused = path + ": is owned by another user; a key file must be your own";
    } else if ((info.permissions & 077) != 0) {
        // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 gives 0. The mask
        // 07777 keeps the printed mode to four digits, well within the buffer.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.permissions & 07777));
        got.refused =
            path + ": permissions " + mode + " let other users read or change it; refused (chmod 600 it)";
    }
    if (!got.refused.empty()) {
        CloseFile(fd);
        return got;
    }
    // A file of keys, one a line: small; one far larger is no key file.
    constexpr size_t kMax = 16 << 10;
    Wiped<char[kMax]> holder;
    char* buf = holder.value;
    size_t size = 0;
    for (;;) {
        const std::ptrdiff_t n = ReadSome(fd, buf + size, kMax - size);
        if (n < 0) {
            got.refused = path + ": " + std::strerror(errno);
            CloseFile(fd);
            return got;
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
        // A full buffer is refused at once, so the largest file taken is 16383 bytes. This also
        // keeps ReadSome from being called with no room left, where a return of 0 would look like
        // the end of the file.
        if (size == kMax) {
            got.refused = path + ": too large for a key file";
            CloseFile(fd);
            return got;
        }
    }
    CloseFile(fd);
    int lineNumber = 0;
    for (size_t at = 0; at < size;) {
        size_t end = at;
        while (end < size && buf[end] != '\n') ++end;
        // Counted before blank lines and comments are skipped, so that the number in a refusal is
        // the line's place in the file.
        ++lineNumber;
        std::string_view line(buf + at, end - at);
        // Steps over the line feed; after a last line without one, this is size + 1, which ends
        // the loop too.
        at = end + 1;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        KeyArg key;
        const bool hex = std::all_of(line.begin(), line.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
        // The number of digits alone tells the two kinds apart, so a file may mix them in any
        // order.
        if (hex && line.size() == static_cast<size_t>(kKekDigits)) {
            key.kind = KeyArg::Kind::Kek;
        } else if (hex && line.size() == static_cast<size_t>(kWrappedDigits)) {
            key.kind = KeyArg::Kind::Wrapped;
        } else {
            // One bad line drops the keys already read, so a refused file never yields part of a
            // ring.
            got.ring.ring.clear();
            got.refused = path + ": line " + std::to_string(lineNumber) +
                          ": neither a KEK (10 hex digits) nor a WrappedKeyBlock (32 hex digits)";
            return got;
        }
        key.hex = line;
        got.ring.ring.push_back(key);
    }
    return got;
}

namespace {

// Reads at most 256 bytes, converts them with FirstLineOfText and returns the line as a Secret,
// wiping both plain buffers on success and on failure.
Secret FirstLineOf(const std::string& path, std::string* warning)
{
    const int fd = OpenForReading(path);
    if (fd < 0) throw Failure(path, std::strerror(errno));
    // Another user's file could hold that user's key, planted for this one
    // to encode under: refused, as ssh refuses such keys. Checked on what
    // was opened, so that a name swapped meanwhile does not get by.
    if (uint64_t owner = 0; OwnedByAnotherUser(fd, owner)) {
        CloseFile(fd);
        throw Failure(path, "is owned by another user (uid " + std::to_string(owner) +
                                "); a key file must be your own");
    }
    FileInfo info;
    // Only read bits count here, and they only warn: 0640 & 044 is 040. What is not a regular
    // file, such as a pipe, has no warning.
    if (InfoOf(fd, info) && info.IsRegular() && (info.permissions & 044) != 0 && warning != nullptr)
        *warning = path + ": other users may read this key file (chmod 600 it)";
    char buf[256];
    size_t got = 0;
    for (;;) {
        const std::ptrdiff_t n = ReadSome(fd, buf + got, sizeof buf - got);
        if (n < 0) {
            // Saved first, because closing the file and wiping may change errno before the message
            // is made.
            const int error = errno;
            CloseFile(fd);
            SecureWipe(buf, sizeof buf);
            throw Failure(path, std::strerror(error));
        }
        got += static_cast<size_t>(n);
        // Stops at the first line feed without waiting for the end, so a pipe that stays open
        // after its first line does not hold up the program.
        if (n == 0 || got == sizeof buf || std::memchr(buf, '\n', got) != nullptr) break;
    }
    CloseFile(fd);
    char text[3 * sizeof buf];
    const size_t line = FirstLineOfText(buf, got, text);
    SecureWipe(buf, sizeof buf);
    try {
        // Held throws when the line is too long, so the text is wiped on both ways out.
        Secret s = Held(text, line, path);
        SecureWipe(text, sizeof text);
        return s;
    } catch (...) {
        SecureWipe(text, sizeof text);
        throw;
    }
}

}  // namespace

namespace {

// One line typed at the terminal; false when there is none.
bool Typed(const std::string& prompt, Secret& into)
{
    char buf[256];
    size_t got = 0;
    if (!AskOnTerminal("zeph: " + prompt, buf, sizeof buf, got)) return false;
    // A carriage return the terminal left at the end is not part of the key.
    if (got > 0 && buf[got - 1] == '\r') --got;
    try {
        into = Held(buf, got, "the key typed");
        SecureWipe(buf, sizeof buf);
        return true;
    } catch (...) {
        SecureWipe(buf, sizeof buf);
        throw;
    }
}

}  // namespace

// `key` is set only at the end: with no terminal, or when the two lines differ, the caller's value
// stays as it was.
bool KeyFromPrompt(const std::string& prompt, bool twice, Secret& key)
{
    Secret first;
    if (!Typed(prompt, first)) return false;
    if (twice) {
        Secret again;
        if (!Typed("the same again: ", again)) return false;
        if (again.view() != first.view()) throw UsageError("the two keys typed differ; nothing done");
    }
    key = first;
    return true;
}

}  // namespace zeph::host
