// SPDX-License-Identifier: BSD-2-Clause
#include "file_list.h"

#include <cerrno>
#include <cstring>

#include "console.h"
#include "platform.h"

namespace zeph::host {

// Reads the whole list into memory first, then cuts it at newlines or NUL bytes, so a failed read
// or a stray NUL is reported before any name is taken. Each refusal is a UsageError that opens
// with the option and the list's name.
std::vector<std::string> ReadFileList(const std::string& list, bool nulSeparated)
{
    const bool fromStdin = list == "-";
    const std::string shown = fromStdin ? "--files-from -" : "--files-from " + list;
    const int fd = fromStdin ? 0 : OpenForReading(list);
    if (fd < 0) throw UsageError(shown + ": " + std::strerror(errno));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const std::ptrdiff_t n = ReadSome(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Saved before CloseFile, which may change errno. Descriptor 0 was not opened here, so it
        // is left open.
        const int error = errno;
        if (!fromStdin) CloseFile(fd);
        if (n < 0) throw UsageError(shown + ": " + std::strerror(error));
        break;
    }
    const char end = nulSeparated ? '\0' : '\n';
    if (!nulSeparated && text.find('\0') != std::string::npos)
        throw UsageError(shown + ": holds a NUL byte; a NUL-separated list needs -0/--null");
    std::vector<std::string> names;
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find(end, start);
        // A last name needs no terminator: "a\nb" gives a and b, and start then lies past the end
        // of the text, which ends the loop.
        if (stop == std::string::npos) stop = text.size();
        if (stop > start) {
            std::string name = text.substr(start, stop - start);
            // CR LF ends a line too, as Windows tools write lists.
            if (!nulSeparated && name.back() == '\r') name.pop_back();
            // A line of CR alone is empty only now.
            if (name.empty()) {
                start = stop + 1;
                continue;
            }
            // Standard input cannot be one file among others.
            if (name == "-") throw UsageError(shown + ": names - (standard input); a list names files");
            names.push_back(std::move(name));
        }
        start = stop + 1;
    }
    return names;
}

}  // namespace zeph::host
