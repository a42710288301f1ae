#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tree/kdtree.h"

class tetgenio;

namespace kdtree {

/// Reads meshes through TetGen: a node file and a face file as they are, or a single OFF, PLY,
/// STL or Medit surface file, tetrahedralised, of which the hull's triangles are taken.
class TetgenAdapter {
public:
    /// Takes the paths over; no file is touched yet.
    explicit TetgenAdapter(std::vector<std::string> files);
    ~TetgenAdapter();

    TetgenAdapter(const TetgenAdapter&) = delete;
    TetgenAdapter& operator=(const TetgenAdapter&) = delete;

    /// Reads every file in list order, each by the handler of its suffix, and returns copies of
    /// the vertices and faces (faces counted from 0). Throws std::runtime_error for a missing,
    /// malformed or misplaced file, std::out_of_range for a suffix without a reader.
    PolyhedralSource getPolyhedralSource();

private:
    using Handler = std::function<void(const std::string& baseName)>;
    using SurfaceReader = bool (*)(tetgenio& mesh, char* baseName);

    void readNode(const std::string& baseName);
    void readFace(const std::string& baseName);
    void readSurface(const std::string& baseName, const std::string& suffix, SurfaceReader reader);
    void copyPointsOut();
    /// Copies the triangles out, less `firstNumber`; refuses an index that addresses no vertex.
    void copyFacesOut(int firstNumber);
    void refuseIfNodesPresent(const std::string& baseName) const;
    void refuseIfFacesPresent(const std::string& baseName) const;

    std::unique_ptr<tetgenio> mesh;
    std::vector<std::string> files;
    Vertices vertices;
    Faces faces;
    std::map<std::string, Handler> handlers;
};

}  // namespace kdtree
