// SPDX-License-Identifier: BSD-2-Clause
// A freshly loaded copy of the built shared library, with its own
// process-wide state exactly as at load. Each instance copies the library
// to a new file first, so the loader cannot hand back an earlier instance.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zeph::test {

using EncodeFn = int32_t (*)(int32_t, int32_t*, int32_t, int32_t*, uint8_t*);

class FreshLibrary {
public:
    FreshLibrary()
    {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("zeph-fresh-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".so");
        std::filesystem::copy_file(ZEPH_TEST_LIBRARY, path_,
                                   std::filesystem::copy_options::overwrite_existing);
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        encode_ = reinterpret_cast<EncodeFn>(dlsym(handle_, "EncodeToZeph"));
        if (encode_ == nullptr) throw std::runtime_error("EncodeToZeph not found");
    }
    ~FreshLibrary()
    {
        dlclose(handle_);
        std::filesystem::remove(path_);
    }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;

    int32_t operator()(int32_t mode, int32_t* header, int32_t length, int32_t* values,
                       uint8_t* hostKeys) const
    {
        return encode_(mode, header, length, values, hostKeys);
    }

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
    EncodeFn encode_ = nullptr;
};

}  // namespace zeph::test
