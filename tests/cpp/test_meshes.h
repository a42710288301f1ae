// Small meshes and a brute-force reference shared by the C++ tests.
#pragma once

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/geometry_object.h"
#include "tree/kdtree.h"

namespace kdtree::testing_support {

/// Objects over one store, made from faces as the tree makes them.
inline std::vector<GeometryObject> makeObjects(const Vertices& vertices, const Faces& faces) {
    auto store = std::make_shared<const VertexStore>(vertices);
    std::vector<GeometryObject> objects;
    for (std::size_t i = 0; i < faces.size(); ++i) objects.emplace_back(faces[i], i, store);
    return objects;
}

/// A closed torus around the z axis.
inline PolyhedralSource torus(double major = 2.0, double minor = 0.6, int rings = 32, int sides = 16) {
    PolyhedralSource mesh;
    const double pi = std::acos(-1.0);
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < sides; ++j) {
            const double u = 2 * pi * i / rings;
            const double v = 2 * pi * j / sides;
            const double r = major + minor * std::cos(v);
            mesh.first.push_back({r * std::cos(u), r * std::sin(u), minor * std::sin(v)});
        }
    }
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < sides; ++j) {
            const auto at = [&](int a, int b) { return static_cast<std::uint64_t>((a % rings) * sides + b % sides); };
            mesh.second.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            mesh.second.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
    return mesh;
}

/// Random triangles: crossing and overlapping ones, slivers, and axis-aligned ones.
inline PolyhedralSource triangleSoup(int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coordinate(-1, 1);
    std::uniform_real_distribution<double> small(-0.3, 0.3);
    PolyhedralSource mesh;
    for (int i = 0; i < count; ++i) {
        const Point c{coordinate(rng), coordinate(rng), coordinate(rng)};
        Point a{c[0] + small(rng), c[1] + small(rng), c[2] + small(rng)};
        Point b{c[0] + small(rng), c[1] + small(rng), c[2] + small(rng)};
        Point d{c[0] + small(rng), c[1] + small(rng), c[2] + small(rng)};
        switch (i % 5) {
            case 1: d = {a[0] + 1e-7, a[1], b[2]}; break;  // sliver
            case 2: a[2] = b[2] = d[2] = std::round(c[2] * 4) / 4; break;  // parallel to z = const
            case 3: a[0] = b[0] = d[0] = std::round(c[0] * 4) / 4; break;  // parallel to x = const
            default: break;
        }
        const auto base = static_cast<std::uint64_t>(mesh.first.size());
        mesh.first.insert(mesh.first.end(), {a, b, d});
        mesh.second.push_back({base, base + 1, base + 2});
    }
    return mesh;
}

/// A height field over an n x n grid: shared edges, and rows of coplanar vertices.
inline PolyhedralSource heightField(int n) {
    PolyhedralSource mesh;
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            const double x = double(i) / n;
            const double y = double(j) / n;
            const double z = (i % 4 == 0) ? 0.0 : 0.2 * std::sin(6 * x) * std::cos(5 * y);
            mesh.first.push_back({x, y, z});
        }
    }
    const auto at = [n](int i, int j) { return static_cast<std::uint64_t>(i * (n + 1) + j); };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            mesh.second.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            mesh.second.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
    return mesh;
}

/// Random point objects.
inline PolyhedralSource pointCloud(int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coordinate(-1, 1);
    PolyhedralSource mesh;
    for (int i = 0; i < count; ++i) {
        mesh.first.push_back({coordinate(rng), coordinate(rng), coordinate(rng)});
        mesh.second.push_back({static_cast<std::uint64_t>(i)});
    }
    return mesh;
}

/// Triangulated faces of a Wavefront OBJ file ("v" and "f" lines; polygons as fans).
inline PolyhedralSource loadObj(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    PolyhedralSource mesh;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "v") {
            Point p;
            fields >> p[0] >> p[1] >> p[2];
            mesh.first.push_back(p);
        } else if (tag == "f") {
            std::vector<std::uint64_t> polygon;
            std::string corner;
            while (fields >> corner) polygon.push_back(std::stoull(corner.substr(0, corner.find('/'))) - 1);
            for (std::size_t k = 1; k + 1 < polygon.size(); ++k) {
                mesh.second.push_back({polygon[0], polygon[k], polygon[k + 1]});
            }
        }
    }
    return mesh;
}

/// A seeded ray: origin in a box around the mesh (outside or inside), random or axis-parallel direction.
struct Ray {
    Point origin;
    Vector direction;
};

inline std::vector<Ray> randomRays(const Vertices& vertices, int count, unsigned seed) {
    const Box box = Box::boundingBox(vertices);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss;
    std::vector<Ray> rays;
    for (int k = 0; k < count; ++k) {
        Ray ray;
        for (int i = 0; i < 3; ++i) {
            const double extent = box.maxPoint[i] - box.minPoint[i] + 1e-3;
            std::uniform_real_distribution<double> along(box.minPoint[i] - 0.2 * extent, box.maxPoint[i] + 0.2 * extent);
            ray.origin[i] = along(rng);
            ray.direction[i] = gauss(rng);
        }
        if (k % 4 == 0) {  // axis-parallel, both signs
            ray.direction = {0, 0, 0};
            ray.direction[(k / 4) % 3] = (k / 12) % 2 ? -1.0 : 1.0;
        }
        rays.push_back(ray);
    }
    return rays;
}

/// Every object tested, no tree: the reference answer.
inline IntersectionSet bruteForce(const Vertices& vertices, const Faces& faces, const Ray& ray) {
    IntersectionSet hits;
    for (const auto& face : faces) {
        std::optional<Point> hit;
        if (face.size() == 3) {
            hit = rayTriangleIntersection(ray.origin, ray.direction, vertices[face[0]], vertices[face[1]],
                                          vertices[face[2]]);
        } else if (face.size() == 1) {
            hit = rayPointIntersection(ray.origin, ray.direction, vertices[face[0]]);
        }
        if (hit) hits.insert(*hit);
    }
    return hits;
}

}  // namespace kdtree::testing_support
