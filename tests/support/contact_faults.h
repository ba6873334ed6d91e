#pragma once
// The brute-force check of the simulator's promise on a solver's host positions: over all
// primitive pairs that share no vertex, no edge crosses a triangle and no vertex-face or
// edge-edge pair is closer than its thickness less a tolerance; every position is finite.
// Distances are exact double-precision oracles (exact_distances.h).

#include "Solver/SimulationSolver/newton_solver.h"
#include "support/exact_distances.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qrl::test {

/// What one check found: the faults (each described, up to a few) and the smallest
/// clearance (distance less thickness) over every vertex-face and edge-edge pair.
struct ContactFaults {
    int non_finite = 0;
    int crossings = 0;
    int too_close = 0;
    double min_clearance = std::numeric_limits<double>::infinity();
    std::vector<std::string> details;

    int total() const { return non_finite + crossings + too_close; }
};

namespace contact_faults_detail {

inline dvec3 dv(const float3& v) { return dvec3(v.x, v.y, v.z); }

inline double orient(const dvec3& a, const dvec3& b, const dvec3& c, const dvec3& d) {
    return glm::dot(glm::cross(b - a, c - a), d - a);
}

inline bool shares(uint v, const uint3& f) { return v == f.x || v == f.y || v == f.z; }
inline bool shares(const uint2& e, const uint3& f) { return shares(e.x, f) || shares(e.y, f); }
inline bool shares(const uint2& a, const uint2& b) { return a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y; }

}  // namespace contact_faults_detail

/// Whether the segment pq crosses the triangle abc (touching counts). A segment in the
/// triangle's plane does not cross it; its closeness is the distance checks' business.
inline bool segment_crosses_triangle(const dvec3& p, const dvec3& q, const dvec3& a, const dvec3& b, const dvec3& c) {
    using contact_faults_detail::orient;
    const double sp = orient(a, b, c, p), sq = orient(a, b, c, q);
    if ((sp > 0 && sq > 0) || (sp < 0 && sq < 0) || (sp == 0 && sq == 0)) return false;
    const double u = orient(p, q, a, b), v = orient(p, q, b, c), w = orient(p, q, c, a);
    return (u >= 0 && v >= 0 && w >= 0) || (u <= 0 && v <= 0 && w <= 0);
}

/// Checks the solver's current host positions; a pair closer than its thickness less
/// `tolerance` is a fault.
inline ContactFaults find_contact_faults(const NewtonSolver& s, double tolerance) {
    using namespace contact_faults_detail;
    const std::vector<float3>& x = s.host_sim_data->sa_x;
    const std::vector<float>& t = s.host_sim_data->sa_vert_thickness;
    const std::vector<uint3>& faces = s.host_mesh_data->sa_faces;
    const std::vector<uint2>& edges = s.host_mesh_data->sa_edges;
    ContactFaults r;
    const auto note = [&](const std::string& what) {
        if (r.details.size() < 5) r.details.push_back(what);
    };
    for (uint v = 0; v < x.size(); ++v) {
        if (!std::isfinite(x[v].x) || !std::isfinite(x[v].y) || !std::isfinite(x[v].z)) {
            ++r.non_finite;
            note("vertex " + std::to_string(v) + " is not finite");
        }
    }
    if (r.non_finite > 0) return r;
    // Returns true when the pair is too close; the caller then names it.
    const auto too_close = [&](double d, double thickness) {
        r.min_clearance = std::min(r.min_clearance, d - thickness);
        if (d >= thickness - tolerance) return false;
        ++r.too_close;
        return true;
    };
    const auto at = [](double d, double thickness) {
        return " at " + std::to_string(d) + " < thickness " + std::to_string(thickness);
    };
    for (uint f = 0; f < faces.size(); ++f) {
        const uint3 fc = faces[f];
        const dvec3 a = dv(x[fc.x]), b = dv(x[fc.y]), c = dv(x[fc.z]);
        for (uint v = 0; v < x.size(); ++v) {
            if (shares(v, fc)) continue;
            const double d = point_triangle_distance(dv(x[v]), a, b, c);
            const double thickness = static_cast<double>(t[v]) + t[fc.x];
            if (too_close(d, thickness)) {
                note("vertex " + std::to_string(v) + " and face " + std::to_string(f) + at(d, thickness));
            }
        }
        for (uint e = 0; e < edges.size(); ++e) {
            if (shares(edges[e], fc)) continue;
            if (segment_crosses_triangle(dv(x[edges[e].x]), dv(x[edges[e].y]), a, b, c)) {
                ++r.crossings;
                note("edge " + std::to_string(e) + " crosses face " + std::to_string(f));
            }
        }
    }
    for (uint i = 0; i < edges.size(); ++i) {
        for (uint j = i + 1; j < edges.size(); ++j) {
            if (shares(edges[i], edges[j])) continue;
            const double d = segment_segment_distance(dv(x[edges[i].x]), dv(x[edges[i].y]), dv(x[edges[j].x]),
                                                      dv(x[edges[j].y]));
            const double thickness = static_cast<double>(t[edges[i].x]) + t[edges[j].x];
            if (too_close(d, thickness)) {
                note("edges " + std::to_string(i) + " and " + std::to_string(j) + at(d, thickness));
            }
        }
    }
    return r;
}

}  // namespace qrl::test
