/*
 * Builds the unique edges of a triangle list and, optionally, its bending records. It sorts one
 * (a, b, triangle) record per corner pair, so all triangles sharing an edge form one contiguous
 * run.
 */
#include "Solver/MeshIO/surface_edges.h"

#include <algorithm>

namespace SimMesh {

void extract_edges_from_surface(const std::vector<std::array<std::uint32_t, 3>>& faces,
                                std::vector<std::array<std::uint32_t, 2>>& edges,
                                std::vector<std::array<std::uint32_t, 4>>& dihedral_edges, bool with_dihedral) {
    edges.clear();
    dihedral_edges.clear();

    // (a, b, triangle) for each of the three sorted corner pairs of every triangle.
    std::vector<std::array<std::uint32_t, 3>> records;
    records.reserve(faces.size() * 3);
    for (std::uint32_t i = 0; i < faces.size(); ++i) {
        std::array<std::uint32_t, 3> v = faces[i];
        std::sort(v.begin(), v.end());
        records.push_back({v[0], v[1], i});
        records.push_back({v[0], v[2], i});
        records.push_back({v[1], v[2], i});
    }
    // The lexicographic sort groups equal (a, b) keys and orders each run by triangle index, which
    // puts j before l.
    std::sort(records.begin(), records.end());

    edges.reserve(records.size() / 2 + 1);
    for (std::size_t begin = 0; begin < records.size();) {
        const std::uint32_t e0 = records[begin][0];
        const std::uint32_t e1 = records[begin][1];
        std::size_t end = begin + 1;
        while (end < records.size() && records[end][0] == e0 && records[end][1] == e1) ++end;
        edges.push_back({e0, e1});
        if (with_dihedral) {
            for (std::size_t j = begin; j < end; ++j) {
                const auto& fj = faces[records[j][2]];
                // The third vertex is the corner sum minus the edge ends: for face (4, 9, 7) and
                // edge (4, 7), 20 - 4 - 7 = 9.
                const std::uint32_t oj = fj[0] + fj[1] + fj[2] - e0 - e1;  // wraps like 32-bit unsigned
                // A run of n triangles gives n(n-1)/2 records: one for a two-sided edge, none for
                // a boundary edge, three for three faces.
                for (std::size_t l = j + 1; l < end; ++l) {
                    const auto& fl = faces[records[l][2]];
                    const std::uint32_t ol = fl[0] + fl[1] + fl[2] - e0 - e1;
                    dihedral_edges.push_back({e0, e1, oj, ol});
                }
            }
        }
        begin = end;
    }
}

}  // namespace SimMesh
