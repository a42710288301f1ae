// Replays the fuzzer's seed inputs and every input that once found a fault in the node/face
// reader: each is read or refused with one of the adapter's errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "input/tetgen_adapter.h"

namespace kdtree {
namespace {

namespace fs = std::filesystem;

// Splits each replayed file into a node part and a face part, writes both to a scratch directory
// named after the process id, and has the adapter read them back. A successful read must give only
// face indices inside the vertex list, and a std::runtime_error counts as a refusal. Another
// exception type leaves the loop and fails the test.
TEST(FuzzInputs, ReadOrRefusedCleanly) {
    const fs::path inputs(MIRELCAST_FUZZ_INPUTS);
    const fs::path scratch = fs::temp_directory_path() / ("mirelcast-replay-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    int replayed = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        if (!fs::exists(inputs / folder)) continue;
        for (const auto& entry : fs::directory_iterator(inputs / folder)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The text "a\n---\nb" gives cut = 1: the node part keeps its newline, "a\n", and the
            // face part starts at 6, "b".
            const std::size_t cut = input.find("\n---\n");
            std::ofstream(scratch / "m.node", std::ios::binary | std::ios::trunc)
                << (cut == std::string::npos ? input : input.substr(0, cut + 1));
            std::ofstream(scratch / "m.face", std::ios::binary | std::ios::trunc)
                << (cut == std::string::npos ? std::string() : input.substr(cut + 5));
            try {
                const auto [vertices, faces] =
                    TetgenAdapter({(scratch / "m.node").string(), (scratch / "m.face").string()}).getPolyhedralSource();
                for (const auto& f : faces) {
                    for (std::uint64_t index : f) EXPECT_LT(index, vertices.size()) << entry.path();
                }
            } catch (const std::runtime_error&) {
            }
            ++replayed;
        }
    }
    fs::remove_all(scratch);
    // Absent folders are skipped, so without this floor a wrong input path would pass.
    EXPECT_GE(replayed, 4);
}

}  // namespace
}  // namespace kdtree
