// SPDX-License-Identifier: BSD-2-Clause
/* A C host built against an unpacked release archive and nothing else: the
 * archive's zeph/zeph.h and one of its import libraries (lib/libzeph.dll.a
 * with MinGW, lib/zeph.lib with lld-link). It calls only kernel32, declared
 * here, so the same source also links with no C runtime and no Windows SDK,
 * as the lld-link build does (ZEPH_CONSUMER_NO_CRT).
 *
 *   consumer KEY FIXTUREDIR OUTDIR
 *
 * A version-2 header call first; then every FIXTUREDIR\*.mp3 is enciphered
 * in place by mode-99 chunk calls under KEY, re-calling from each result,
 * and written to OUTDIR\NAME.zeph for comparison with the Linux build's. */
#include <stddef.h>
#include <stdint.h>

#include <zeph/zeph.h>

#define KERNEL32 __declspec(dllimport)
typedef void* Handle;
typedef unsigned long Dword;
typedef struct {
    Dword low, high;
} FileTime;
typedef struct {
    Dword attributes;
    FileTime created, accessed, written;
    Dword sizeHigh, sizeLow, reserved0, reserved1;
    char name[260];
    char alternateName[14];
} FindData;

KERNEL32 char* __stdcall GetCommandLineA(void);
KERNEL32 Handle __stdcall GetStdHandle(Dword which);
KERNEL32 int __stdcall WriteFile(Handle file, const void* data, Dword size, Dword* written, void* overlapped);
KERNEL32 int __stdcall ReadFile(Handle file, void* data, Dword size, Dword* read, void* overlapped);
KERNEL32 Handle __stdcall CreateFileA(const char* name, Dword access, Dword share, void* security,
                                      Dword disposition, Dword flags, Handle templateFile);
KERNEL32 Dword __stdcall GetFileSize(Handle file, Dword* high);
KERNEL32 int __stdcall CloseHandle(Handle h);
KERNEL32 int __stdcall CreateDirectoryA(const char* name, void* security);
KERNEL32 Handle __stdcall FindFirstFileA(const char* pattern, FindData* found);
KERNEL32 int __stdcall FindNextFileA(Handle find, FindData* found);
KERNEL32 int __stdcall FindClose(Handle find);
KERNEL32 Handle __stdcall GetProcessHeap(void);
KERNEL32 void* __stdcall HeapAlloc(Handle heap, Dword flags, size_t size);
KERNEL32 int __stdcall HeapFree(Handle heap, Dword flags, void* block);
KERNEL32 void __stdcall ExitProcess(unsigned code);
KERNEL32 Handle __stdcall GetModuleHandleA(const char* name);
KERNEL32 Dword __stdcall GetModuleFileNameA(Handle module, char* name, Dword size);

#define STD_OUTPUT ((Dword)-11)
#define INVALID ((Handle)(intptr_t)-1)
#define GENERIC_READ_ACCESS 0x80000000ul
#define GENERIC_WRITE_ACCESS 0x40000000ul
#define SHARE_READ 1ul
#define CREATE_ALWAYS_DISPOSITION 2ul
#define OPEN_EXISTING_DISPOSITION 3ul
#define NO_SIZE ((Dword)-1)

#if defined(ZEPH_CONSUMER_NO_CRT)
/* The compiler may turn loops and initialisers into calls of these. */
void* memset(void* to, int c, size_t n);
void* memcpy(void* to, const void* from, size_t n);
void* memset(void* to, int c, size_t n)
{
    volatile unsigned char* p = (volatile unsigned char*)to;
    while (n-- > 0) *p++ = (unsigned char)c;
    return to;
}
void* memcpy(void* to, const void* from, size_t n)
{
    volatile unsigned char* p = (volatile unsigned char*)to;
    const unsigned char* q = (const unsigned char*)from;
    while (n-- > 0) *p++ = *q++;
    return to;
}
#endif

static size_t Length(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

static void Say(const char* s)
{
    Dword written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT), s, (Dword)Length(s), &written, NULL);
}

static void SayNumber(long v)
{
    char buf[24];
    char* p = buf + sizeof buf - 1;
    int negative = v < 0;
    unsigned long u = negative ? 0ul - (unsigned long)v : (unsigned long)v;
    *p = '\0';
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) *--p = '-';
    Say(p);
}

/* Appends the pieces to `to` (capacity `size`); 0 when they do not fit. */
static int Join(char* to, size_t size, const char* a, const char* b, const char* c, const char* d)
{
    const char* parts[4] = {a, b, c, d};
    size_t n = 0;
    for (int i = 0; i < 4; ++i)
        for (const char* s = parts[i]; *s != '\0'; ++s) {
            if (n + 1 >= size) return 0;
            to[n++] = *s;
        }
    to[n] = '\0';
    return 1;
}

/* Splits the command line in place into at most `max` words. A word in
 * double quotes may hold spaces (wine quotes such arguments); there is no
 * escape inside one. */
static int Words(char* line, char** words, int max)
{
    int n = 0;
    while (*line != '\0') {
        while (*line == ' ' || *line == '\t') ++line;
        if (*line == '\0') break;
        if (n == max) return max + 1;
        if (*line == '"') {
            words[n++] = ++line;
            while (*line != '\0' && *line != '"') ++line;
        } else {
            words[n++] = line;
            while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
        }
        if (*line != '\0') *line++ = '\0';
    }
    return n;
}

static int g_failures = 0;

static void Fail(const char* what, const char* name)
{
    ++g_failures;
    Say("FAIL ");
    Say(what);
    Say(" ");
    Say(name);
    Say("\n");
}

/* A version-2 header call: a FileHeader that starts with the magic and the
 * host tag, and a ContentKey of 16 uppercase hex characters. */
static void HeaderCall(void)
{
    int32_t header[26] = {0};
    uint8_t hostKeys[32] = {0};
    int ok = EncodeToZeph(ZEPH_MODE_HEADER_V2, header, 0, NULL, hostKeys) == 1;
    const char* form = "ZEPHZORA";
    for (int i = 0; i < 8; ++i) ok = ok && header[i] == form[i];
    ok = ok && header[8] == 0 && header[9] == 2;
    for (int i = 0; i < 16; ++i)
        ok = ok && ((hostKeys[i] >= '0' && hostKeys[i] <= '9') || (hostKeys[i] >= 'A' && hostKeys[i] <= 'F'));
    if (ok)
        Say("header call: version-2 FileHeader and a ContentKey\n");
    else
        Fail("header call:", "no version-2 FileHeader and ContentKey");
}

/* One fixture: read, enciphered by the whole-rest host loop, written. */
static void Encipher(const char* key, const char* inDir, const char* outDir, const char* name)
{
    static char inPath[1024], outPath[1024]; /* static: no stack probes, which come from a C runtime */
    if (!Join(inPath, sizeof inPath, inDir, "\\", name, "") ||
        !Join(outPath, sizeof outPath, outDir, "\\", name, ".zeph")) {
        Fail("path too long:", name);
        return;
    }
    Handle in =
        CreateFileA(inPath, GENERIC_READ_ACCESS, SHARE_READ, NULL, OPEN_EXISTING_DISPOSITION, 0, NULL);
    if (in == INVALID) {
        Fail("cannot open", inPath);
        return;
    }
    const Dword size = GetFileSize(in, NULL);
    Handle heap = GetProcessHeap();
    uint8_t* bytes = size == NO_SIZE ? NULL : (uint8_t*)HeapAlloc(heap, 0, size + 1);
    int32_t* values =
        bytes == NULL ? NULL : (int32_t*)HeapAlloc(heap, 0, ((size_t)size + 1) * sizeof(int32_t));
    Dword got = 0;
    int ok = values != NULL && ReadFile(in, bytes, size, &got, NULL) && got == size;
    CloseHandle(in);
    if (!ok) {
        Fail("cannot read", inPath);
    } else {
        for (Dword i = 0; i < size; ++i) values[i] = bytes[i];
        uint8_t hostKeys[32] = {0};
        for (int i = 0; i < 16 && key[i] != '\0'; ++i) hostKeys[i] = (uint8_t)key[i];
        Dword off = 0;
        while (off < size) {
            const int32_t r =
                EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, NULL, (int32_t)(size - off), values + off, hostKeys);
            if (r == -1) break;
            if (r == 0 || r > (int32_t)(size - off)) {
                Fail("unexpected chunk result for", name);
                ok = 0;
                break;
            }
            off += (Dword)(r <= -10 ? -r : r);
        }
        for (Dword i = 0; i < size; ++i) bytes[i] = (uint8_t)values[i];
        Handle out =
            ok ? CreateFileA(outPath, GENERIC_WRITE_ACCESS, 0, NULL, CREATE_ALWAYS_DISPOSITION, 0, NULL)
               : INVALID;
        Dword put = 0;
        if (ok && (out == INVALID || !WriteFile(out, bytes, size, &put, NULL) || put != size))
            Fail("cannot write", outPath);
        if (out != INVALID) CloseHandle(out);
    }
    if (values != NULL) HeapFree(heap, 0, values);
    if (bytes != NULL) HeapFree(heap, 0, bytes);
}

static int Run(void)
{
    char* words[5];
    const int n = Words(GetCommandLineA(), words, 4);
    if (n != 4) {
        Say("usage: consumer KEY FIXTUREDIR OUTDIR\n");
        return 2;
    }
    const char *key = words[1], *inDir = words[2], *outDir = words[3];
    /* Which zeph.dll the loader found: the stage puts none beside this program. */
    static char dll[520];
    const Dword dllLength = GetModuleFileNameA(GetModuleHandleA("zeph.dll"), dll, sizeof dll);
    if (dllLength == 0 || dllLength >= sizeof dll) {
        Fail("zeph.dll is not loaded:", "GetModuleFileNameA");
        return 1;
    }
    Say("zeph.dll loaded from ");
    Say(dll);
    Say("\n");
    HeaderCall();
    CreateDirectoryA(outDir, NULL);
    static char pattern[1024];
    static FindData found;
    Handle find =
        Join(pattern, sizeof pattern, inDir, "\\*.mp3", "", "") ? FindFirstFileA(pattern, &found) : INVALID;
    if (find == INVALID) {
        Fail("no fixtures in", inDir);
        return 1;
    }
    long files = 0;
    do {
        Encipher(key, inDir, outDir, found.name);
        ++files;
    } while (FindNextFileA(find, &found));
    FindClose(find);
    Say("fixtures: ");
    SayNumber(files);
    Say(" enciphered under ");
    Say(key);
    Say("\n");
    if (g_failures > 0) return 1;
    Say("all consumer checks passed\n");
    return 0;
}

#if defined(ZEPH_CONSUMER_NO_CRT)
void __stdcall ConsumerEntry(void);
void __stdcall ConsumerEntry(void)
{
    ExitProcess((unsigned)Run());
}
#else
int main(void)
{
    return Run();
}
#endif
