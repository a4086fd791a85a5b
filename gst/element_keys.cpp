// SPDX-License-Identifier: BSD-2-Clause
#include "element_keys.h"

#include <cstdlib>
#include <cstring>

#include "error.h"
#include "key_sources.h"
#include "keys.h"

namespace zeph::gst {
namespace {

// A key variable's value as a key, when it spells one.
bool FromVariable(const char* name, bool kek, std::vector<host::KeyArg>& keys, KeyOutcome& out)
{
    // An unset or empty variable gives no key. A malformed one leaves a warning and no key, so the
    // sources after it are still read.
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    host::KeyArg key;
    key.kind = kek ? host::KeyArg::Kind::Kek : host::KeyArg::Kind::Wrapped;
    try {
        // At most one less than the Secret's capacity is taken from the value, before the digits
        // are checked.
        key.hex = std::string_view(value, std::min(std::strlen(value), host::Secret::kCapacity - 1));
        host::CheckHex(key.hex, kek ? host::kKekDigits : host::kWrappedDigits, name);
    } catch (const host::Error& e) {
        out.warnings.push_back(e.what());
        return true;
    }
    keys.push_back(key);
    return true;
}

// Unlike FromVariable, this catches no Error: one thrown here passes to OpenWithKeys and ends the
// search there.
void FromFile(const std::string& path, bool kek, std::vector<host::KeyArg>& keys, KeyOutcome& out)
{
    std::string warning;
    keys.push_back(host::KeyArgFromFile(path, kek, &warning));
    if (!warning.empty()) out.warnings.push_back(warning);
}

}  // namespace

// Every source is read before a key is tried, so an Error from a key file ends the call even when
// a key gathered earlier would have opened the stream.
KeyOutcome OpenWithKeys(const host::FileHeader& head, const KeySettings& settings, CipherState& content)
{
    // Outside the try block below, so that a refused header reaches the caller as an exception and
    // is told apart from a key failure in `out.error`.
    host::CheckFileHeader(head);
    KeyOutcome out;
    std::vector<host::KeyArg> keys;
    std::string refused;
    // A key file named by a property that cannot be read is the user's
    // mistake: said as the program says it, and nothing else is tried.
    try {
        if (!settings.kekFile.empty()) FromFile(settings.kekFile, true, keys, out);
        if (!settings.wrappedKeyFile.empty()) FromFile(settings.wrappedKeyFile, false, keys, out);
        if (settings.local) {
            FromVariable("ZEPH_KEK", true, keys, out);
            FromVariable("ZEPH_WRAPPED_KEY", false, keys, out);
            for (const bool kek : {true, false}) {
                const char* file = std::getenv(kek ? host::kKekFileVariable : host::kWrappedKeyFileVariable);
                if (file != nullptr && *file != '\0') FromFile(file, kek, keys, out);
            }
            host::KeyFileKeys user = host::KeysFromKeyFile(host::UserKeyFilePath());
            if (!user.refused.empty()) {
                // A refused user key file is a warning while another source gave a key. Its text
                // becomes the error only when `keys` ends up empty.
                refused = user.refused;
                out.warnings.push_back(user.refused);
            } else if (!user.ring.ring.empty()) {
                keys.push_back(std::move(user.ring));
            }
        }
    } catch (const host::Error& e) {
        // `noKey` stays false, so the element posts this as a decryption failure and not as a
        // missing key.
        out.error = e.what();
        return out;
    }
    // Keys are tried in the order they were gathered: properties, key variables, file variables,
    // then the user's own key file.
    for (const host::KeyArg& key : keys)
        if (host::OpenKeyBlock(head, key, content) == host::KeyFit::Opens) {
            out.opened = true;
            return out;
        }
    // At least one key was tried and none opened. A malformed variable as the only source does not
    // end here: it added no key, so `noKey` is set below.
    if (!keys.empty()) {
        out.error = "wrong key";
        return out;
    }
    out.noKey = true;
    if (!refused.empty())
        out.error = "no key: " + refused;
    else if (settings.local)
        out.error =
            "no key: set the kek-file or wrapped-key-file property, ZEPH_KEK, ZEPH_WRAPPED_KEY, "
            "ZEPH_KEK_FILE or ZEPH_WRAPPED_KEY_FILE, or put the key in " +
            (host::UserKeyFilePath().empty() ? std::string("~/.config/zeph/keys") : host::UserKeyFilePath());
    else
        out.error =
            "no key: a stream that is not a local file opens only with the kek-file or "
            "wrapped-key-file property";
    return out;
}

}  // namespace zeph::gst
