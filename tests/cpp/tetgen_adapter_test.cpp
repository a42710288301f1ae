// Reading meshes through TetGen: real files, the failure table, and malformed files that
// TetGen's own readers would crash on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "input/tetgen_adapter.h"
#include "test_meshes.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

namespace fs = std::filesystem;

// Compared whole, so the adapter's wording and spacing are fixed by these tests. Unreadable node
// and surface files give this text alone; of the malformed node files below, only the one with a
// row short of coordinates gets messageB as well.
const std::string messageA =
    "The mesh was not read because of an error in Tetgen! This could indicate several issues, e. g. issues with the "
    "node assignment like they appear if either no nodes were read in at all or if no assignment was possible.";
// The leading space matters: this text is appended directly to messageA. The pair is expected when
// the face file is bad or is read before the node file.
const std::string messageB =
    " A second possible issue could be a wrong file order, e.g. the .face file was read before the .node file. In this "
    "case just reverse the parameters in the input file list.";

const fs::path shared = fs::path(MIRELCAST_SHARED_DATA);

// A scratch folder of its own for each test.
class TetgenFiles : public testing::Test {
protected:
    // The process id keeps test programs running side by side out of each other's folders. For the
    // table row missing_file the folder ends in "ClassAndExactMessage-missing_file".
    void SetUp() override {
        // A table's tests are named "Name/3": one folder, not a folder in a folder that
        // TearDown would leave behind.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir = fs::temp_directory_path() / ("mirelcast-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir);
    }
    // Removes the tree recursively, because tests put subfolders and files in it. It also runs
    // after a skipped test or a failed ASSERT.
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& text) const {
        const fs::path path = dir / name;
        // Binary mode keeps CR LF line ends as written. The temporary stream closes at the end of
        // this statement, so the text is written out before the path goes to a reader; an existing
        // file of the same name is replaced.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir;
};

// What reading `files` raises: its class name and message, or "ok".
std::pair<std::string, std::string> outcome(std::vector<std::string> files) {
    // The adapter is a temporary, so it is destroyed before this function returns, on success and
    // on failure alike. Exceptions of other types are not caught and fail the calling test.
    try {
        TetgenAdapter(std::move(files)).getPolyhedralSource();
        return {"ok", ""};
    } catch (const std::out_of_range& e) {
        return {"out_of_range", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what()};
    }
}

const std::string tetrahedronNode = "4 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n3 0 0 1\n";
const std::string tetrahedronFace = "4 0\n0 0 1 2\n1 0 1 3\n2 0 2 3\n3 1 2 3\n";

TEST_F(TetgenFiles, NodeAndFacePairInFileOrder) {
    const auto [vertices, faces] =
        TetgenAdapter({write("m.node", tetrahedronNode), write("m.face", tetrahedronFace)}).getPolyhedralSource();
    EXPECT_EQ(vertices, (Vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}));
}

TEST_F(TetgenFiles, NumberingFromOneCountsFacesFromZero) {
    const auto [vertices, faces] =
        TetgenAdapter({write("m.node", "4 3 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n"),
                       write("m.face", "2 0\n1 1 2 3\n2 2 3 4\n")})
            .getPolyhedralSource();
    EXPECT_EQ(vertices.size(), 4u);
    // Point numbers are shifted down by one so that they index the vertex list: the corners 2 3 4
    // of the second face become {1, 2, 3}.
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {1, 2, 3}}));
}

TEST_F(TetgenFiles, CommentsBlankLinesAndCrLf) {
    // The face header "1 1" announces a boundary marker, so the 7 ending the row must not turn
    // into a corner. The comment after the first point's coordinates must be ignored too.
    const auto [vertices, faces] =
        TetgenAdapter({write("m.node", "# points\r\n\r\n3 3 0 0\r\n0 0 0 0 # origin\r\n1 1 0 0\r\n2 0 1 0\r\n"),
                       write("m.face", "1 1\r\n0 0 1 2 7\r\n")})
            .getPolyhedralSource();
    EXPECT_EQ(vertices, (Vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}}));
}

struct FailureCase {
    const char* name;
    std::vector<std::string> files;  // names in the scratch folder; "<missing>" stands for a missing file
    std::string kind;
    std::string message;  // "{dir}" stands for the scratch folder
};

class FailureTable : public TetgenFiles, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, ClassAndExactMessage) {
    write("m.node", tetrahedronNode);
    write("m.face", tetrahedronFace);
    write("m.NODE", tetrahedronNode);
    // The file mesh has no suffix, but a search for the last dot of the whole path would find the
    // one in the folder's name.
    fs::create_directories(dir / "data.old");
    write("data.old/mesh", tetrahedronNode);
    // A unit cube with 8 points and 6 quadrilateral faces. A surface file supplies both nodes and
    // faces, so it collides with either kind of second file.
    write("cube.off", "OFF\n8 6 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
                      "4 0 1 2 3\n4 4 5 6 7\n4 0 1 5 4\n4 2 3 7 6\n4 0 3 7 4\n4 1 2 6 5\n");
    std::vector<std::string> paths;
    for (const std::string& name : GetParam().files) paths.push_back((dir / name).string());
    std::string message = GetParam().message;
    // Each search starts again from the front, which ends only because the scratch path does not
    // contain "{dir}" itself; 5 is the length of that marker.
    for (auto at = message.find("{dir}"); at != std::string::npos; at = message.find("{dir}")) {
        message.replace(at, 5, dir.string());
    }
    EXPECT_EQ(outcome(paths), std::make_pair(GetParam().kind, message));
}

// Existence is checked before the suffix: nothing.xyz is reported as missing, while the existing
// m.NODE gets as far as the failed suffix lookup. In the redundancy rows the expected path ends in
// .node even when the refused file is m.face or cube.off.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureTable,
    testing::Values(
        FailureCase{"missing_file", {"nothing.node"}, "runtime_error",
                    "TetgenAdapter::getPolyhedralSource(): File {dir}/nothing.node does not exist"},
        FailureCase{"missing_without_reader", {"nothing.xyz"}, "runtime_error",
                    "TetgenAdapter::getPolyhedralSource(): File {dir}/nothing.xyz does not exist"},
        FailureCase{"upper_case_suffix", {"m.NODE"}, "out_of_range", "invalid map<K, T> key"},
        FailureCase{"dot_in_directory_name", {"data.old/mesh"}, "out_of_range", "invalid map<K, T> key"},
        FailureCase{"face_before_node", {"m.face", "m.node"}, "runtime_error", messageA + messageB},
        FailureCase{"node_twice", {"m.node", "m.node"}, "runtime_error",
                    "The Polyhedron already has well defined nodes! The information of {dir}/m.node is redundant!"},
        FailureCase{"face_twice", {"m.node", "m.face", "m.face"}, "runtime_error",
                    "The Polyhedron already has well defined faces! The information of {dir}/m.node is redundant!"},
        FailureCase{"surface_then_face", {"cube.off", "m.face"}, "runtime_error",
                    "The Polyhedron already has well defined faces! The information of {dir}/m.node is redundant!"},
        FailureCase{"node_then_surface", {"m.node", "cube.off"}, "runtime_error",
                    "The Polyhedron already has well defined nodes! The information of {dir}/cube.node is redundant!"},
        FailureCase{"surface_then_node", {"cube.off", "m.node"}, "runtime_error",
                    "The Polyhedron already has well defined nodes! The information of {dir}/m.node is redundant!"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    std::string node;
    std::string face;
    std::string message;
};

class Malformed : public TetgenFiles, public testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, FailsCleanly) {
    EXPECT_EQ(outcome({write("m.node", GetParam().node), write("m.face", GetParam().face)}),
              std::make_pair(std::string("runtime_error"), GetParam().message));
}

// Several counts sit at integer limits. 2147483647 is the largest signed 32-bit value, and
// 99999999999 does not fit in 32 bits. 10 points with 429496730 attributes need 4294967300 values,
// which wraps to 4 in 32 bits. 1073741824 faces need 3221225472 corners, more than a signed 32-bit
// value holds. Index 4 is one past the last of the points 0 to 3.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    testing::Values(
        MalformedCase{"empty_node", "", tetrahedronFace, messageA},
        MalformedCase{"comments_only_node", "# nothing here\n\n", tetrahedronFace, messageA},
        MalformedCase{"garbage_node", "abc def\nghi\n", tetrahedronFace, messageA},
        MalformedCase{"header_only_node", "4 3 0 0\n", tetrahedronFace, messageA},
        MalformedCase{"truncated_body_node", "4 3 0 0\n0 0 0 0\n1 1 0 0\n", tetrahedronFace, messageA},
        MalformedCase{"negative_count_node", "-4 3 0 0\n0 0 0 0\n", tetrahedronFace, messageA},
        MalformedCase{"huge_count_node", "2147483647 3 0 0\n0 0 0 0\n", tetrahedronFace, messageA},
        MalformedCase{"overflowing_count_node", "99999999999 3 0 0\n0 0 0 0\n", tetrahedronFace, messageA},
        MalformedCase{"two_dimensions_node", "3 2 0 0\n0 0 0\n1 1 0\n2 0 1\n", tetrahedronFace, messageA},
        MalformedCase{"overflowing_attributes_node", "10 3 429496730 0\n0 0 0 0\n", tetrahedronFace, messageA},
        MalformedCase{"rbox_without_count", "3 rbox\n", tetrahedronFace, messageA},
        MalformedCase{"missing_coordinates_node", "4 3 0 0\n0 0\n1 1 0 0\n2 0 1 0\n3 0 0 1\n", tetrahedronFace,
                      messageA + messageB},
        MalformedCase{"empty_face", tetrahedronNode, "", messageA + messageB},
        MalformedCase{"header_only_face", tetrahedronNode, "4 0\n", messageA + messageB},
        MalformedCase{"truncated_body_face", tetrahedronNode, "4 0\n0 0 1 2\n", messageA + messageB},
        MalformedCase{"negative_count_face", tetrahedronNode, "-2 0\n0 0 1 2\n", messageA + messageB},
        MalformedCase{"huge_count_face", tetrahedronNode, "1073741824 0\n0 0 1 2\n", messageA + messageB},
        MalformedCase{"missing_corner_face", tetrahedronNode, "1 0\n0 0 1\n", messageA + messageB},
        MalformedCase{"index_out_of_range_face", tetrahedronNode, "1 0\n0 0 1 4\n", messageA + messageB},
        MalformedCase{"garbage_face", tetrahedronNode, "x y z\n", messageA + messageB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TetgenFiles, RefusedFilesLeaveNoFileOpen) {
    // Works on Linux, where each entry of this folder is one open descriptor. The iterator's own
    // descriptor is counted too, but equally in both measurements.
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const std::string node = write("m.node", tetrahedronNode);
    // In turn: a missing corner, a corner beyond the last point 3, a second face that is announced
    // but absent, and a negative corner.
    const std::vector<std::string> faces{"1 0\n0 0 1\n", "1 0\n0 0 1 9\n", "2 0\n0 0 1 2\n", "1 0\n0 -1 1 2\n"};
    const auto before = openDescriptors();
    for (int round = 0; round < 50; ++round) {
        for (const std::string& face : faces) {
            EXPECT_EQ(outcome({node, write("m.face", face)}).first, "runtime_error");
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(TetgenFiles, OverlongPathsAndDirectoriesFailCleanly) {
    // A path of more than 1,023 bytes would overflow TetGen's file-name buffers.
    fs::path deep = dir;
    while (deep.string().size() < 1100) deep /= std::string(200, 'd');
    // Components of 200 characters stay under the usual 255-byte limit for one name, so the
    // folders can exist although the full path has at least 1,100 characters.
    fs::create_directories(deep);
    std::ofstream(deep / "m.node") << tetrahedronNode;
    // The file exists, so the answer is the read error and not "does not exist".
    EXPECT_EQ(outcome({(deep / "m.node").string()}), std::make_pair(std::string("runtime_error"), messageA));
    // A directory passes an existence check and has a known suffix, so the failure has to come
    // from the reading step.
    fs::create_directories(dir / "folder.node");
    EXPECT_EQ(outcome({(dir / "folder.node").string()}), std::make_pair(std::string("runtime_error"), messageA));
}

TEST_F(TetgenFiles, TreeFromFilesMatchesTreeFromLists) {
    getLogger()->set_level(spdlog::level::warn);
    const fs::path node = shared / "tetgen/generated/stanfordbunny.1.node";
    const fs::path face = shared / "tetgen/generated/stanfordbunny.1.face";
    if (!fs::exists(node)) GTEST_SKIP() << "shared data not found";
    const auto mesh = TetgenAdapter({node.string(), face.string()}).getPolyhedralSource();
    // A closed triangulated surface without handles has 2V - 4 faces: 2 * 1520 - 4 = 3036.
    ASSERT_EQ(mesh.first.size(), 1520u);
    ASSERT_EQ(mesh.second.size(), 3036u);
    KDTree fromFiles(node.string(), face.string());
    KDTree fromLists(mesh.first, mesh.second);
    for (const auto& ray : testing_support::randomRays(mesh.first, 200, 4)) {
        IntersectionSet a, b;
        fromFiles.getIntersections(ray.origin, ray.direction, a);
        fromLists.getIntersections(ray.origin, ray.direction, b);
        ASSERT_EQ(a, b);
    }
    getLogger()->set_level(spdlog::level::info);
}

TEST_F(TetgenFiles, SurfaceFilesGiveTheirPointsConvexHull) {
    for (const char* file : {"meshes/tetgen-tests/cgal/sphere.off", "meshes/numpy-stl/stl_ascii/Cube.stl",
                             "meshes/tetgen-tests/cgal/elephant.mesh", "meshes/tetgen-tests/meshlab/ascii-screwdriver.ply"}) {
        if (!fs::exists(shared / file)) GTEST_SKIP() << "shared data not found";
        const auto [vertices, faces] = TetgenAdapter({(shared / file).string()}).getPolyhedralSource();
        // Without faces the loop below would pass with nothing checked.
        ASSERT_FALSE(faces.empty()) << file;
        // Hull faces: every point lies on one side of every face's plane.
        for (const auto& f : faces) {
            const Point& a = vertices[f[0]];
            const Point& b = vertices[f[1]];
            const Point& c = vertices[f[2]];
            // Cross product of the edges b - a and c - a, normal to the face; its length is twice
            // the triangle's area.
            const Vector n{(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                           (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                           (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
            int above = 0, below = 0;
            for (const Point& p : vertices) {
                // The signed distance of p from the plane times the length of n. The tolerance is
                // scaled by n as well, so it does not depend on the triangle's size: for n = (0,
                // 0, 1), points within 1e-9 of the plane count as on it.
                const double side = n[0] * (p[0] - a[0]) + n[1] * (p[1] - a[1]) + n[2] * (p[2] - a[2]);
                const double scale = 1e-9 * (std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]));
                above += side > scale;
                below += side < -scale;
            }
            // Either side may be the empty one, so the winding of the faces is not tested.
            EXPECT_TRUE(above == 0 || below == 0) << file;
            if (above != 0 && below != 0) break;
        }
    }
}

TEST_F(TetgenFiles, FilesTetGenCannotReadFailWithMessageA) {
    for (const char* file : {"meshes/numpy-stl/stl_binary/Cube.stl", "meshes/assimp-testmodels/triangle.stl"}) {
        if (!fs::exists(shared / file)) GTEST_SKIP() << "shared data not found";
        EXPECT_EQ(outcome({(shared / file).string()}), std::make_pair(std::string("runtime_error"), messageA)) << file;
    }
}

TEST_F(TetgenFiles, TetGenWritesNothingAndTheConstructorLogsInOrder) {
    const std::string node = write("m.node", tetrahedronNode);
    const std::string face = write("m.face", tetrahedronFace);
    getLogger()->set_level(spdlog::level::debug);
    testing::internal::CaptureStdout();
    KDTree tree(node, face);
    // The reversed order fails inside the same capture, so the last check can show that a failed
    // construction does not report fetched data.
    EXPECT_THROW(KDTree(face, node), std::runtime_error);
    const std::string text = testing::internal::GetCapturedStdout();
    getLogger()->set_level(spdlog::level::info);
    // TetGen announces a file it opens on standard output with a line that begins with this word.
    EXPECT_EQ(text.find("Opening"), std::string::npos) << text;
    const auto constructing = text.find("KDTree: Constructing from vertices and faces");
    const auto complete = text.find("KDTree: Construction complete, split parameters initialized");
    const auto fetched = text.find("KDTree: Data fetched from node and face file paths");
    ASSERT_NE(fetched, std::string::npos);
    // npos is the largest possible position, so a missing line breaks one of these two comparisons
    // and needs no check of its own.
    EXPECT_LT(constructing, complete);
    EXPECT_LT(complete, fetched);
    EXPECT_EQ(text.find("KDTree: Data fetched", fetched + 1), std::string::npos);  // not for the failed one
}

}  // namespace
}  // namespace kdtree
