#include "input/tetgen_adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <tetgen.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tree/logger.h"

namespace kdtree {

namespace {

const char* const messageA =
    "The mesh was not read because of an error in Tetgen! This could indicate several issues, e. g. issues with the "
    "node assignment like they appear if either no nodes were read in at all or if no assignment was possible.";
const char* const messageB =
    " A second possible issue could be a wrong file order, e.g. the .face file was read before the .node file. In this "
    "case just reverse the parameters in the input file list.";

// TetGen's reader limits: file names live in buffers of 1024 bytes, lines are read in
// pieces of at most 2047 characters.
constexpr std::size_t fileNameSize = 1024;
constexpr int inputLineSize = 2048;
// Attribute values per node file, all held in memory at once by TetGen (512 MB).
constexpr long long maxPointAttributeValues = 64LL * 1024 * 1024;

// Redirects the process's standard output to /dev/null while alive: TetGen's readers print
// whatever its switches say.
class SilencedStdout {
public:
    SilencedStdout() {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (saved >= 0 && devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
        if (devNull >= 0) ::close(devNull);
    }
    ~SilencedStdout() {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int saved = -1;
};

// Reads a file the way TetGen's node and face readers do, to find out before they run
// whether they would reach its end early (they then dereference a null line).
class NumberLines {
public:
    explicit NumberLines(const std::string& path) : file(std::fopen(path.c_str(), "r")) {}
    ~NumberLines() {
        if (file) std::fclose(file);
    }
    NumberLines(const NumberLines&) = delete;
    NumberLines& operator=(const NumberLines&) = delete;

    bool opened() const { return file != nullptr; }

    // The next piece of the file that holds something number-like before a comment, as
    // TetGen's readnumberline finds it; nullptr at the end of the file or on a read error.
    char* next() {
        char* result;
        do {
            result = std::fgets(line, inputLineSize, file);
            if (result == nullptr) return nullptr;
            while (*result != '\0' && *result != '#' && *result != '.' && *result != '+' && *result != '-' &&
                   (*result < '0' || *result > '9')) {
                ++result;
            }
        } while (*result == '#' || *result == '\0');
        return result;
    }

    const char* text() const { return line; }

    // As TetGen's findnextnumber: skips the current field and what cannot start a number.
    static char* nextNumber(char* s) {
        while (*s != '\0' && *s != '#' && *s != ' ' && *s != '\t' && *s != ',') ++s;
        while (*s != '\0' && *s != '#' && *s != '.' && *s != '+' && *s != '-' && (*s < '0' || *s > '9')) ++s;
        if (*s == '#') *s = '\0';
        return s;
    }

    static int number(char*& s) { return static_cast<int>(std::strtol(s, &s, 0)); }

private:
    std::FILE* file;
    char line[inputLineSize] = {};
};

// Whether TetGen's node reader can read `path` without reading past its end or overflowing
// its arrays. A file that cannot be opened passes: the reader then reports nothing and reads nothing.
bool nodeFileIsReadable(const std::string& path) {
    NumberLines lines(path);
    if (!lines.opened()) return true;
    char* s = lines.next();
    if (s == nullptr) return false;
    long long points = 0;
    int dimension = 3;
    int attributes = 0;
    if (std::strstr(lines.text(), "rbox") != nullptr) {
        dimension = NumberLines::number(s);
        s = lines.next();
        if (s == nullptr) return false;
        points = NumberLines::number(s);
    } else {
        points = NumberLines::number(s);
        s = NumberLines::nextNumber(s);
        if (*s != '\0') dimension = NumberLines::number(s);
        s = NumberLines::nextNumber(s);
        if (*s != '\0') attributes = NumberLines::number(s);
    }
    if (dimension != 3 || points < 0 || points > INT_MAX / 3 || attributes < 0) return false;
    if (points * attributes > maxPointAttributeValues) return false;
    for (long long i = 0; i < points; ++i) {
        if (lines.next() == nullptr) return false;
    }
    return true;
}

// The same for TetGen's face reader, which also must find three corners on every line, each
// addressing one of the `points` points numbered from `first`: where it finds less it throws
// with the file still open, and a process reading many such files runs out of descriptors.
bool faceFileIsReadable(const std::string& path, long long points, long long first) {
    NumberLines lines(path);
    if (!lines.opened()) return true;
    char* s = lines.next();
    if (s == nullptr) return false;
    const long long count = NumberLines::number(s);
    if (count < 0 || count > INT_MAX / 3) return false;
    for (long long i = 0; i < count; ++i) {
        s = lines.next();
        if (s == nullptr) return false;
        for (int corner = 0; corner < 3; ++corner) {
            s = NumberLines::nextNumber(s);
            if (*s == '\0') return false;
            const long long index = NumberLines::number(s);
            if (index < first || index >= points + first) return false;
        }
    }
    return true;
}

// TetGen's readers take the base name as a writable C string.
std::vector<char> writableName(const std::string& baseName) {
    std::vector<char> name(baseName.begin(), baseName.end());
    name.push_back('\0');
    return name;
}

}  // namespace

TetgenAdapter::TetgenAdapter(std::vector<std::string> paths) : mesh(std::make_unique<tetgenio>()), files(std::move(paths)) {
    handlers.emplace("node", [this](const std::string& base) { readNode(base); });
    handlers.emplace("face", [this](const std::string& base) { readFace(base); });
    const std::pair<const char*, SurfaceReader> surfaces[] = {
        {"off", [](tetgenio& m, char* base) { return m.load_off(base); }},
        {"ply", [](tetgenio& m, char* base) { return m.load_ply(base); }},
        {"stl", [](tetgenio& m, char* base) { return m.load_stl(base); }},
        {"mesh", [](tetgenio& m, char* base) { return m.load_medit(base, 0); }},
    };
    for (const auto& [suffix, reader] : surfaces) {
        const std::string name = suffix;
        handlers.emplace(name, [this, name, reader = reader](const std::string& base) { readSurface(base, name, reader); });
    }
}

TetgenAdapter::~TetgenAdapter() = default;

PolyhedralSource TetgenAdapter::getPolyhedralSource() {
    for (const std::string& path : files) {
        const std::size_t dot = path.rfind('.');
        const std::string baseName = dot == std::string::npos ? path : path.substr(0, dot);
        // A NUL would cut the name short on its way to the file system: no such file exists.
        if (path.find('\0') != std::string::npos || !std::filesystem::exists(std::filesystem::path(path))) {
            throw std::runtime_error("TetgenAdapter::getPolyhedralSource(): File " + path + " does not exist");
        }
        const std::string suffix = dot == std::string::npos ? path : path.substr(dot + 1);
        const auto handler = handlers.find(suffix);
        if (handler == handlers.end()) throw std::out_of_range("invalid map<K, T> key");
        handler->second(baseName);
    }
    return {vertices, faces};
}

void TetgenAdapter::refuseIfNodesPresent(const std::string& baseName) const {
    if (mesh->numberofpoints != 0) {
        throw std::runtime_error("The Polyhedron already has well defined nodes! The information of " + baseName +
                                 ".node is redundant!");
    }
}

void TetgenAdapter::refuseIfFacesPresent(const std::string& baseName) const {
    if (mesh->numberoftrifaces != 0 || mesh->numberoffacets != 0) {
        throw std::runtime_error("The Polyhedron already has well defined faces! The information of " + baseName +
                                 ".node is redundant!");
    }
}

void TetgenAdapter::readNode(const std::string& baseName) {
    refuseIfNodesPresent(baseName);
    try {
        const std::string path = baseName + ".node";
        if (path.size() >= fileNameSize || !nodeFileIsReadable(path)) throw std::runtime_error("unreadable");
        auto name = writableName(baseName);
        {
            const SilencedStdout silence;
            mesh->load_node(name.data());
        }
        copyPointsOut();
    } catch (...) {
        throw std::runtime_error(messageA);
    }
}

void TetgenAdapter::readFace(const std::string& baseName) {
    refuseIfFacesPresent(baseName);
    try {
        const std::string path = baseName + ".face";
        if (path.size() >= fileNameSize || !faceFileIsReadable(path, mesh->numberofpoints, mesh->firstnumber)) {
            throw std::runtime_error("unreadable");
        }
        auto name = writableName(baseName);
        {
            const SilencedStdout silence;
            mesh->load_face(name.data());
        }
        // A face file counts from the node file's first number; the tree counts from 0.
        copyFacesOut(mesh->firstnumber);
    } catch (...) {
        throw std::runtime_error(std::string(messageA) + messageB);
    }
}

void TetgenAdapter::readSurface(const std::string& baseName, const std::string& suffix, SurfaceReader reader) {
    refuseIfNodesPresent(baseName);
    refuseIfFacesPresent(baseName);
    try {
        if (baseName.size() + 1 + suffix.size() >= fileNameSize) throw std::runtime_error("unreadable");
        auto name = writableName(baseName);
        auto output = std::make_unique<tetgenio>();
        {
            const SilencedStdout silence;
            reader(*mesh, name.data());
            // TetGen aborts the process on a point set without extent on an axis; refuse it first.
            if (mesh->numberofpoints < 4) throw std::runtime_error("too few points");
            for (int axis = 0; axis < 3; ++axis) {
                double lo = mesh->pointlist[axis];
                double hi = lo;
                for (int i = 1; i < mesh->numberofpoints; ++i) {
                    const double c = mesh->pointlist[3 * i + axis];
                    lo = c < lo ? c : lo;
                    hi = c > hi ? c : hi;
                }
                if (!(hi > lo)) throw std::runtime_error("flat point set");
            }
            tetgenbehavior switches;
            switches.zeroindex = 1;
            switches.quiet = 1;
            tetrahedralize(&switches, mesh.get(), output.get());
        }
        // The result takes the input's place, so that the record now holds points and faces.
        mesh = std::move(output);
        copyPointsOut();
        // With the zero-index switch TetGen numbers its output from 0, whatever the file used.
        copyFacesOut(0);
    } catch (...) {
        throw std::runtime_error(messageA);
    }
}

void TetgenAdapter::copyPointsOut() {
    vertices.clear();
    if (mesh->numberofpoints <= 0 || mesh->pointlist == nullptr) return;
    vertices.reserve(static_cast<std::size_t>(mesh->numberofpoints));
    for (int i = 0; i < mesh->numberofpoints; ++i) {
        vertices.push_back({mesh->pointlist[3 * i], mesh->pointlist[3 * i + 1], mesh->pointlist[3 * i + 2]});
    }
}

void TetgenAdapter::copyFacesOut(int firstNumber) {
    faces.clear();
    if (mesh->numberoftrifaces <= 0 || mesh->trifacelist == nullptr) return;
    faces.reserve(static_cast<std::size_t>(mesh->numberoftrifaces));
    const long long first = firstNumber;
    const long long points = vertices.size();
    for (int i = 0; i < mesh->numberoftrifaces; ++i) {
        std::vector<std::uint64_t> face;
        for (int k = 0; k < 3; ++k) {
            const long long index = static_cast<long long>(mesh->trifacelist[3 * i + k]) - first;
            if (index < 0 || index >= points) throw std::runtime_error("face index addresses no vertex");
            face.push_back(static_cast<std::uint64_t>(index));
        }
        faces.push_back(std::move(face));
    }
}

KDTree::KDTree(const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm algorithm,
               TreeOptions options)
    : KDTree(TetgenAdapter({nodeFilePath, faceFilePath}).getPolyhedralSource(), algorithm, options) {
    logInfo("KDTree: Data fetched from node and face file paths");
}

}  // namespace kdtree
