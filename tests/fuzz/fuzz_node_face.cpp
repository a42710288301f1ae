// libFuzzer target over the TetGen node and face reader. An input is a node file and a face
// file separated by a line "---"; both are written to a scratch folder and read through the
// adapter, which must either read them or fail with one of its errors.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "input/tetgen_adapter.h"
#include "tree/logger.h"

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("mirelcast-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        kdtree::getLogger()->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find("\n---\n");
    const std::string node = cut == std::string::npos ? input : input.substr(0, cut + 1);
    const std::string face = cut == std::string::npos ? std::string() : input.substr(cut + 5);
    const auto nodePath = scratch() / "m.node";
    const auto facePath = scratch() / "m.face";
    std::ofstream(nodePath, std::ios::binary | std::ios::trunc) << node;
    std::ofstream(facePath, std::ios::binary | std::ios::trunc) << face;
    try {
        const auto [vertices, faces] = kdtree::TetgenAdapter({nodePath.string(), facePath.string()}).getPolyhedralSource();
        // What is read must be sound: every face index addresses a vertex.
        for (const auto& f : faces) {
            for (std::uint64_t index : f) {
                if (index >= vertices.size()) std::abort();
            }
        }
    } catch (const std::exception&) {
        // A clean refusal.
    }
    return 0;
}
