#pragma once
// Comparison of a device evaluation result of one candidate direction with the host
// evaluator's record of the same contour and direction.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace qrl::test {

/// A hit's kind, primitives and travel: the sort key of a hit list.
using HitKey = std::tuple<uint, uint, uint, float>;
inline HitKey key_of(const RayCasting::HitInfo& h) { return {h.type, h.src_prim, h.dst_prim, h.dist}; }

inline std::vector<RayCasting::HitInfo> sorted_hits(std::vector<RayCasting::HitInfo> hits) {
    std::sort(hits.begin(), hits.end(),
              [](const RayCasting::HitInfo& a, const RayCasting::HitInfo& b) { return key_of(a) < key_of(b); });
    return hits;
}

inline void expect_rel(float expected, float got, const char* what) {
    if (std::isinf(expected)) {
        EXPECT_EQ(got, expected) << what;
        return;
    }
    EXPECT_NEAR(got, expected, 1e-5f * std::max(1.0f, std::fabs(expected))) << what;
}

/// The device result of one task against the host evaluator's record: header and integer
/// fields exactly, scalars within 1e-5 relative, the same sorted hit set with the same vertex
/// lists (group 0 on the device; the weights up to rounding). hit_tolerance bounds the
/// difference of a hit's travel and makes the depth relative (0: both equal; the device ray
/// tests round differently from the host's, so hits cast on both sides differ in their last
/// bits).
inline void expect_matches_host(const PRPMinContourHitInfo& host, const PRPMinContourHitInfo& dev,
                                float hit_tolerance = 0.0f) {
    EXPECT_EQ(dev.contour_idx, host.contour_idx);
    EXPECT_EQ(dev.combo_idx, host.combo_idx);
    EXPECT_EQ(0, std::memcmp(&dev.sep_dir, &host.sep_dir, 12));
    EXPECT_EQ(dev.unculled, host.unculled);
    EXPECT_EQ(dev.kring_src, host.kring_src);
    EXPECT_EQ(dev.kring_dst, host.kring_dst);
    EXPECT_EQ(dev.hit_count, host.hit_count);
    if (hit_tolerance == 0.0f) {
        EXPECT_EQ(dev.depth, host.depth);  // the largest of the hits' depths: no sum, no order
    } else {
        expect_rel(host.depth, dev.depth, "depth");
    }
    expect_rel(host.volume, dev.volume, "volume");
    expect_rel(host.objective, dev.objective, "objective");
    expect_rel(host.area, dev.area, "area");
    expect_rel(host.cost, dev.cost, "cost");
    expect_rel(host.response_objective, dev.response_objective, "response_objective");
    expect_rel(host.cost_per_covered, dev.cost_per_covered, "cost_per_covered");
    EXPECT_EQ(dev.coverage, host.coverage);
    EXPECT_EQ(dev.covered_anchor_count, host.covered_anchor_count);
    EXPECT_EQ(dev.anchor_count, host.anchor_count);
    EXPECT_EQ(dev.max_frontier_hop_src, host.max_frontier_hop_src);
    EXPECT_EQ(dev.max_frontier_hop_dst, host.max_frontier_hop_dst);
    EXPECT_EQ(dev.frontier_converged, host.frontier_converged);
    const auto a = sorted_hits(host.hits), b = sorted_hits(dev.hits);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(std::tie(a[i].type, a[i].src_prim, a[i].dst_prim), std::tie(b[i].type, b[i].src_prim, b[i].dst_prim));
        if (hit_tolerance == 0.0f) {
            EXPECT_EQ(a[i].dist, b[i].dist);
        } else {
            EXPECT_NEAR(a[i].dist, b[i].dist, hit_tolerance);
        }
        EXPECT_EQ(b[i].group, 0u);
        EXPECT_EQ(b[i].flag, 0u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(b[i].src_verts[k], a[i].src_verts[k]);
            EXPECT_EQ(b[i].dst_verts[k], a[i].dst_verts[k]);
        }
        EXPECT_NEAR(b[i].bary.x, a[i].bary.x, 1e-5f);
        EXPECT_NEAR(b[i].bary.y, a[i].bary.y, 1e-5f);
        EXPECT_EQ(0, std::memcmp(&b[i].dir, &a[i].dir, 12));
    }
}

}  // namespace qrl::test
