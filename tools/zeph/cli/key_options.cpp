// SPDX-License-Identifier: BSD-2-Clause
#include "key_options.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "commands.h"
#include "console.h"
#include "key_sources.h"
#include "platform.h"

namespace zeph::host {

namespace {

// The keys of the user's own key file, as a ring; false when it is absent,
// holds no key, or is refused (the reason said as a warning).
bool KeysOfUserFile(KeyArg& ring)
{
    KeyFileKeys user = KeysFromKeyFile(UserKeyFilePath());
    if (!user.present) return false;
    if (!user.refused.empty()) {
        Say("warning: " + user.refused);
        return false;
    }
    if (user.ring.ring.empty()) return false;
    ring = std::move(user.ring);
    return true;
}

}  // namespace

const char kKeyNeeded[] =
    "a key is needed: --kek HEX or --kek-file FILE (version 2), --wrapped-key HEX or "
    "--wrapped-key-file FILE (version 3), or ZEPH_KEK / ZEPH_WRAPPED_KEY";

KeyArg TakeKey(const ParsedArgs& args, bool optional, bool prompt, bool userFile, bool* ask,
               const char* needed)
{
    const char* const options[] = {"kek", "kek-file", "wrapped-key", "wrapped-key-file"};
    int given = 0;
    for (const char* o : options) given += args.Has(o) ? 1 : 0;
    if (given > 1)
        throw UsageError("give only one key option (--kek, --kek-file, --wrapped-key or --wrapped-key-file)");
    KeyArg key;
    std::string from;
    if (args.Has("kek") || args.Has("wrapped-key")) {
        const bool kek = args.Has("kek");
        const std::string name = kek ? "kek" : "wrapped-key";
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        key.hex = args.secrets.at(name);
        from = "--" + name;
    } else if (args.Has("kek-file") || args.Has("wrapped-key-file")) {
        const bool kek = args.Has("kek-file");
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        from = args.Value(kek ? "kek-file" : "wrapped-key-file");
        key.hex = KeyFromFile(from);
    } else if (KekInEnvironment() || WrappedKeyInEnvironment()) {
        if (KekInEnvironment() && WrappedKeyInEnvironment())
            throw UsageError("ZEPH_KEK and ZEPH_WRAPPED_KEY are both set: set only one");
        const bool kek = KekInEnvironment();
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        key.hex = kek ? KekFromEnvironment() : WrappedKeyFromEnvironment();
        from = kek ? "ZEPH_KEK" : "ZEPH_WRAPPED_KEY";
        SetKeyVariable(from);
    } else if (const char* kekFile = std::getenv(kKekFileVariable),
               *wrappedFile = std::getenv(kWrappedKeyFileVariable);
               (kekFile != nullptr && *kekFile != '\0') || (wrappedFile != nullptr && *wrappedFile != '\0')) {
        if (kekFile != nullptr && *kekFile != '\0' && wrappedFile != nullptr && *wrappedFile != '\0')
            throw UsageError("ZEPH_KEK_FILE and ZEPH_WRAPPED_KEY_FILE are both set: set only one");
        const bool kek = kekFile != nullptr && *kekFile != '\0';
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        from = kek ? kekFile : wrappedFile;
        key.hex = KeyFromFile(from);
    } else if (userFile && KeysOfUserFile(key)) {
        return key;
    } else if (!optional && prompt && ask != nullptr) {
        key.kind = KeyArg::Kind::Kek;
        *ask = true;
        return key;
    } else if (optional) {
        return key;
    } else {
        throw UsageError(needed);
    }
    const bool kek = key.kind == KeyArg::Kind::Kek;
    CheckHex(key.hex, kek ? kKekDigits : kWrappedDigits, from);
    return key;
}

void AskForKey(KeyArg& key, bool twice, const char* needed)
{
    if (!KeyFromPrompt("key-encryption key (10 hex digits): ", twice, key.hex)) throw UsageError(needed);
    CheckHex(key.hex, kKekDigits, "the key typed");
}

KeyArg TakeNewKey(const ParsedArgs& args)
{
    const char* const options[] = {"new-kek", "new-kek-file", "new-wrapped-key", "new-wrapped-key-file"};
    int given = 0;
    for (const char* o : options) given += args.Has(o) ? 1 : 0;
    if (given != 1)
        throw UsageError(given == 0
                             ? "a new key is needed: --new-kek-file FILE, --new-wrapped-key-file FILE, "
                               "--new-kek HEX or --new-wrapped-key HEX"
                             : "give only one new key option");
    KeyArg key;
    const bool kek = args.Has("new-kek") || args.Has("new-kek-file");
    key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
    std::string from;
    if (args.Has("new-kek") || args.Has("new-wrapped-key")) {
        const std::string name = kek ? "new-kek" : "new-wrapped-key";
        key.hex = args.secrets.at(name);
        from = "--" + name;
    } else {
        from = args.Value(kek ? "new-kek-file" : "new-wrapped-key-file");
        key.hex = KeyFromFile(from);
    }
    CheckHex(key.hex, kek ? kKekDigits : kWrappedDigits, from);
    return key;
}

}  // namespace zeph::host
