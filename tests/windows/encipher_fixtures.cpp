// SPDX-License-Identifier: BSD-2-Clause
// The Linux side of the Windows comparison: every fixture enciphered by
// mode-99 chunk calls under one key with the whole-rest host loop, written
// as NAME.zeph. The Windows host writes the same files through zeph.dll.
//   encipher_fixtures KEY FIXTUREDIR OUTDIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/reference_host.h"
#include "zeph/zeph.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KEY FIXTUREDIR OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string key = argv[1];
    const std::filesystem::path in = argv[2], out = argv[3];
    uint8_t hostKeys[32] = {};
    std::memcpy(hostKeys, key.data(), key.size() < 16 ? key.size() : 16);
    try {
        std::filesystem::create_directories(out);
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(in)) {
            if (entry.path().extension() != ".mp3") continue;
            const std::vector<uint8_t> bytes = zeph::test::ReadFile(entry.path().string());
            std::vector<int32_t> v(bytes.begin(), bytes.end());
            zeph::test::RunWholeStreamHost(
                v, [&](int32_t* at, int32_t n) { return EncodeToZeph(99, nullptr, n, at, hostKeys); });
            const std::vector<char> outBytes(v.begin(), v.end());
            std::ofstream o(out / (entry.path().filename().string() + ".zeph"), std::ios::binary);
            o.write(outBytes.data(), static_cast<std::streamsize>(outBytes.size()));
            if (!o) throw std::runtime_error("cannot write the output of " + entry.path().string());
            ++files;
        }
        if (files == 0) throw std::runtime_error("no fixtures in " + in.string());
        std::printf("%d files enciphered under %s into %s\n", files, key.c_str(), out.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "encipher_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
