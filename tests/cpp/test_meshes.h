// Small meshes and a brute-force reference shared by the C++ tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

/// The cube [-1, 1]^3, each face a 2 x 2 grid of squares cut into two triangles (26 vertices,
/// 48 faces): vertices and edges on the planes x, y, z = -1, 0, 1.
inline PolyhedralSource subdividedCube() {
    PolyhedralSource mesh;
    std::map<Point, std::uint64_t> index;
    const auto at = [&](const Point& p) {
        const auto [it, added] = index.emplace(p, mesh.first.size());
        if (added) mesh.first.push_back(p);
        return it->second;
    };
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::size_t u = (axis + 1) % 3;
        const std::size_t v = (axis + 2) % 3;
        for (double side : {-1.0, 1.0}) {
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) {
                    Point corner[4];
                    for (int k = 0; k < 4; ++k) {
                        corner[k][axis] = side;
                        corner[k][u] = -1.0 + i + (k == 1 || k == 2);
                        corner[k][v] = -1.0 + j + (k >= 2);
                    }
                    mesh.second.push_back({at(corner[0]), at(corner[1]), at(corner[2])});
                    mesh.second.push_back({at(corner[0]), at(corner[2]), at(corner[3])});
                }
            }
        }
    }
    return mesh;
}

/// A latitude-longitude sphere of radius 1 around the origin: `stacks` rings between two
/// poles, each pole shared by a fan of `slices` triangles.
inline PolyhedralSource latLongSphere(int stacks = 12, int slices = 20) {
    PolyhedralSource mesh;
    const double pi = std::acos(-1.0);
    mesh.first.push_back({0, 0, 1});
    for (int i = 1; i < stacks; ++i) {
        const double theta = pi * i / stacks;
        for (int j = 0; j < slices; ++j) {
            const double phi = 2 * pi * j / slices;
            mesh.first.push_back({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
        }
    }
    mesh.first.push_back({0, 0, -1});
    const auto ring = [&](int i, int j) { return static_cast<std::uint64_t>(1 + (i - 1) * slices + (j % slices)); };
    const auto south = static_cast<std::uint64_t>(mesh.first.size() - 1);
    for (int j = 0; j < slices; ++j) {
        mesh.second.push_back({0, ring(1, j), ring(1, j + 1)});
        for (int i = 1; i + 1 < stacks; ++i) {
            mesh.second.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
            mesh.second.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
        }
        mesh.second.push_back({ring(stacks - 1, j), south, ring(stacks - 1, j + 1)});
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

/// Single-ray counts of `threads` threads on one tree at once, `perThread` rays each (thread t
/// takes rays t, t + threads, ... of `rays`, cyclically): per thread, how many differ from
/// `expected`.
inline std::vector<std::size_t> wrongCountsOfThreads(KDTree& tree, const std::vector<Ray>& rays,
                                                     const std::vector<std::size_t>& expected, unsigned threads,
                                                     std::size_t perThread) {
    std::vector<std::size_t> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t k = 0; k < perThread; ++k) {
                const std::size_t i = (k * threads + t) % rays.size();
                if (tree.countIntersections(rays[i].origin, rays[i].direction) != expected[i]) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : pool) thread.join();
    return wrong;
}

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

/// Rays that meet a mesh exactly where trees go wrong, at most `perFamily` of each family:
/// axis-parallel rays through vertices (from outside the box and from inside), rays aimed from
/// outside at vertices and at edge midpoints, rays from the box's centre through vertices, and
/// rays lying in the planes of the box's faces (starting outside and inside the box).
inline std::vector<Ray> degenerateRays(const PolyhedralSource& mesh, std::size_t perFamily, unsigned seed) {
    std::vector<Ray> rays;
    if (mesh.first.empty()) return rays;
    const Box box = Box::boundingBox(mesh.first);
    Point centre;
    double size = 0;
    for (int i = 0; i < 3; ++i) {
        centre[i] = 0.5 * (box.minPoint[i] + box.maxPoint[i]);
        size = std::max(size, box.maxPoint[i] - box.minPoint[i]);
    }
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> anyVertex(0, mesh.first.size() - 1);
    std::uniform_int_distribution<std::size_t> anyFace(0, mesh.second.empty() ? 0 : mesh.second.size() - 1);
    std::normal_distribution<double> gauss;
    const auto outside = [&] {
        Point p;
        double length = 0;
        for (int i = 0; i < 3; ++i) length += (p[i] = gauss(rng)) * p[i];
        length = std::sqrt(length);
        for (int i = 0; i < 3; ++i) p[i] = centre[i] + 2 * size * p[i] / length;
        return p;
    };
    const auto towards = [](const Point& from, const Point& to) {
        return Ray{from, {to[0] - from[0], to[1] - from[1], to[2] - from[2]}};
    };
    const std::size_t count = std::min(perFamily, mesh.first.size());
    for (std::size_t k = 0; k < count; ++k) {
        const Point& v = mesh.first[count == mesh.first.size() ? k : anyVertex(rng)];
        // Axis-parallel through the vertex, from beyond the box and from halfway into it.
        for (std::size_t axis = 0; axis < 3; ++axis) {
            for (double sign : {1.0, -1.0}) {
                for (double back : {2.0 * size, 0.5 * size}) {
                    Ray ray{v, {0, 0, 0}};
                    ray.origin[axis] -= sign * back;
                    ray.direction[axis] = sign;
                    rays.push_back(ray);
                }
            }
        }
        rays.push_back(towards(outside(), v));
        rays.push_back(towards(centre, v));
    }
    for (std::size_t k = 0; k < perFamily && !mesh.second.empty(); ++k) {
        const auto& face = mesh.second[anyFace(rng)];
        if (face.size() < 2) continue;
        const Point& a = mesh.first[face[0]];
        const Point& b = mesh.first[face[1 + k % (face.size() - 1)]];
        rays.push_back(towards(outside(), {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])}));
    }
    // In the planes of the box's faces: one coordinate on the face, no motion along it.
    std::uniform_real_distribution<double> unit(0, 1);
    for (std::size_t k = 0; k < perFamily; ++k) {
        const std::size_t axis = k % 3;
        const bool upper = (k / 3) % 2;
        const bool fromInside = (k / 6) % 2;
        Ray ray;
        for (int i = 0; i < 3; ++i) {
            const double extent = box.maxPoint[i] - box.minPoint[i];
            ray.origin[i] = fromInside ? box.minPoint[i] + unit(rng) * extent : centre[i] + (unit(rng) - 0.5) * 3 * size;
            ray.direction[i] = gauss(rng);
        }
        ray.origin[axis] = upper ? box.maxPoint[axis] : box.minPoint[axis];
        ray.direction[axis] = 0;
        if (k % 4 == 0) {  // also axis-parallel within the face plane
            ray.direction[(axis + 1) % 3] = 0;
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
