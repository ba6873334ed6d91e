#pragma once
// Runs the device hit-CSR stage (keyed primitive CSR and union-find rounds) over a batch of
// compact hits given as host hit records, and the host oracle of the same components: the
// host PRP path's product adjacency (find_adjacent_hits) and solid-interior links over the
// same hits, joined by a plain union-find.
//
// Batches are lists of tasks, each a direction and its hits (type, src_prim, dst_prim,
// dist); the compact tables hold the tasks' hits one task after another.

#include "Compute/compute.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_hit_csr.h"
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_keyed_csr_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_union_find_kernel.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"
#include "support/host_union_find.h"
#include "support/intersection_fixtures.h"
#include "support/kernel_test_device.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

namespace qrl::test {

/// A batch of N compact hits holding only the words of the hit-CSR stage that the cluster
/// selection's wait reads back, with a hash capacity of `capacity`.
inline PrpDeviceBatch hit_csr_read_back(uint N, uint capacity, uint converged, uint insert_overflow, uint entries,
                                        uint fill_failed) {
    PrpDeviceBatch batch;
    batch.N = N;
    batch.keyed_csr_capacity = capacity;
    batch.cc_converged = converged;
    batch.keyed_csr_overflow = insert_overflow;
    batch.keyed_csr_entries = entries;
    batch.keyed_csr_fill_failed = fill_failed;
    return batch;
}

/// A scene's host mesh and its rest positions as the current ones (no crossing search).
struct PrpHitScene {
    HostMeshData mesh;
    HostSimulationData sim;
    explicit PrpHitScene(std::vector<WorldData> objects) {
        Initializer::init_mesh_data(registered(std::move(objects)), &mesh);
        sim.sa_x = mesh.sa_rest_x;
    }
};

struct PrpTaskHits {
    float3 dir;
    std::vector<RayCasting::HitInfo> hits;
};

inline RayCasting::HitInfo prp_hit(uint type, uint src, uint dst, float dist = 0.0f) {
    RayCasting::HitInfo h;
    h.type = type;
    h.src_prim = src;
    h.dst_prim = dst;
    h.dist = dist;
    return h;
}

/// The compact hits of a batch, all tasks' hits concatenated in task order.
inline std::vector<RayCasting::HitInfo> prp_compact_hits(const std::vector<PrpTaskHits>& tasks) {
    std::vector<RayCasting::HitInfo> all;
    for (const PrpTaskHits& t : tasks) {
        for (RayCasting::HitInfo h : t.hits) {
            h.dir = t.dir;
            all.push_back(h);
        }
    }
    return all;
}

/// Host oracle: per compact hit, the smallest compact index of its component.
inline std::vector<uint> prp_host_hit_components(const std::vector<PrpTaskHits>& tasks, const HostMeshData& mesh,
                                                 const std::vector<float3>& face_normals,
                                                 const std::vector<float3>& edge_normals, bool solid_interior,
                                                 const PrpSolidInteriorOptions& options,
                                                 uint* solid_link_count = nullptr) {
    const std::vector<RayCasting::HitInfo> all = prp_compact_hits(tasks);
    HostUnionFind uf(static_cast<uint>(all.size()));
    PrpHitBuckets buckets = PrpHitBuckets::for_mesh(mesh);
    std::vector<std::vector<uint>> adjacency(all.size());
    uint begin = 0;
    uint links = 0;
    for (const PrpTaskHits& t : tasks) {
        const uint end = begin + static_cast<uint>(t.hits.size());
        buckets.fill(all, begin, end);
        for (uint i = begin; i < end; ++i) {
            for (const uint j : find_adjacent_hits(all, i, mesh, buckets.vf_hits_by_src_vert,
                                                   buckets.ee_hits_by_src_edge, buckets.fv_hits_by_src_face, 1, 0,
                                                   nullptr, 0)) {
                uf.unite(i, j);
            }
        }
        if (solid_interior) {
            links += prp_add_solid_interior_links(all, buckets, mesh, face_normals, edge_normals, options, adjacency);
        }
        buckets.clear();
        begin = end;
    }
    for (uint i = 0; i < adjacency.size(); ++i) {
        for (const uint j : adjacency[i]) uf.unite(i, j);
    }
    if (solid_link_count != nullptr) *solid_link_count = links;
    return uf.roots();
}

/// The keyed CSR as a group-by: key → sorted compact hit ids.
using PrpKeyedRows = std::map<uint, std::vector<uint>>;

/// A scene's mesh on the device with the PRP kernels built, and runs of the hit-CSR stage.
struct PrpHitCsrHarness {
    KernelTestDevice kd;
    HostMeshData host_mesh;
    HostSimulationData host_sim;
    DeviceMeshData mesh;
    DeviceSimulationData sim;
    DeviceUntanglingData u;
    DevicePRPPrecomputeShaders shaders;
    std::vector<float3> face_normals, edge_normals, vert_normals;

    struct Result {
        std::vector<uint> parent;  // per compact hit
        uint converged = 0;
        uint insert_overflow = 0;
        uint entry_count = 0;
        uint fill_failure = 0;
        uint rounds = 0;
        PrpKeyedRows rows;
    };

    explicit PrpHitCsrHarness(const PrpHitScene& scene) : host_mesh(scene.mesh), host_sim(scene.sim) {
        Initializer::upload_mesh_buffers(kd.device, kd.stream, &host_mesh, &mesh);
        AsyncCompiler compiler(kd.device);
        shaders.compile(compiler, &mesh);
        prp_compute_host_normals(host_mesh, host_sim, face_normals, edge_normals, vert_normals);
        u.prp_face_normals = upload(face_normals);
        u.prp_edge_normals = upload(edge_normals);
        u.prp_total_counts = kd.device.create_buffer<uint>(7 * 256 + 8);
        u.prp_runtime_cc_aux_flag = kd.device.create_buffer<uint>(1);
    }

    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& v) {
        auto b = kd.device.create_buffer<T>(std::max<std::size_t>(v.size(), 1));
        if (!v.empty()) kd.stream << b.view(0, v.size()).copy_from(v.data()) << compute::synchronize();
        return b;
    }
    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& b, std::size_t n) {
        std::vector<T> v(n);
        if (n > 0) kd.stream << b.view(0, n).copy_to(v.data()) << compute::synchronize();
        return v;
    }

    /// Uploads the batch's compact tables and runs the stage; reads back the union-find
    /// result, the flags and the keyed CSR rows.
    /// `edit` may change the batch right before the stage runs.
    Result run(const std::vector<PrpTaskHits>& tasks, const std::function<void(PrpDeviceBatch&)>& edit = {}) {
        PrpDeviceBatch batch;
        batch.T = static_cast<uint>(tasks.size());
        batch.R = (batch.T + 255u) / 256u * 256u;
        std::vector<uint2> words;
        std::vector<float4> attrs;
        std::vector<uint> task_ids;
        std::vector<float3> dirs;
        for (uint t = 0; t < tasks.size(); ++t) {
            batch.exact_offsets.push_back(static_cast<uint>(words.size()));
            batch.exact_counts.push_back(static_cast<uint>(tasks[t].hits.size()));
            dirs.push_back(tasks[t].dir);
            for (const RayCasting::HitInfo& h : tasks[t].hits) {
                words.push_back(prp_hit_word(h.type, h.src_prim, h.dst_prim));
                attrs.push_back(float4(0.0f, 0.0f, h.dist, 0.0f));
                task_ids.push_back(t);
            }
        }
        batch.N = static_cast<uint>(words.size());
        u.prp_runtime_uint2_indices = upload(words);
        u.prp_runtime_hit_attrs = upload(attrs);
        u.prp_batch_compact_task_id = upload(task_ids);
        u.prp_batch_combo_dirs = upload(dirs);

        DevicePRPEvalContext context;
        context.device = &kd.device;
        context.stream = &kd.stream;
        context.untangling = &u;
        context.mesh = &mesh;
        context.shaders = &shaders;
        context.num_verts = host_mesh.num_verts;
        context.num_edges = host_mesh.num_edges;
        context.num_faces = host_mesh.num_faces;
        if (edit) edit(batch);
        prp_device_build_hit_csr(context, batch);
        prp_device_download_hit_csr_flags(context, batch);
        kd.stream << compute::synchronize();

        Result r;
        r.rounds = batch.union_find_rounds;
        r.parent = download(u.prp_runtime_cc_parent, batch.N);
        r.converged = batch.cc_converged;
        r.insert_overflow = batch.keyed_csr_overflow;
        r.entry_count = batch.keyed_csr_entries;
        r.fill_failure = batch.keyed_csr_fill_failed;
        r.rows = keyed_rows(batch);
        return r;
    }

    /// The keyed CSR rows the stage built, key → sorted hits.
    PrpKeyedRows keyed_rows(const PrpDeviceBatch& batch) {
        const uint C = batch.keyed_csr_capacity;
        const std::vector<uint> keys = download(u.prp_keyed_csr_hash_keys, C);
        const std::vector<uint> count = download(u.prp_keyed_csr_count_src, C);
        const std::vector<uint> prefix = download(u.prp_keyed_csr_prefix_src, C);
        const std::vector<uint> data = download(u.prp_keyed_csr_data_src, std::max(batch.N, 1u));
        PrpKeyedRows rows;
        for (uint s = 0; s < C; ++s) {
            if (keys[s] == prp_keyed_csr_empty_slot) continue;
            std::vector<uint>& row = rows[keys[s]];
            for (uint i = 0; i < count[s]; ++i) row.push_back(data[prefix[s] + i]);
            std::sort(row.begin(), row.end());
        }
        return rows;
    }
};

/// Host group-by of a batch's compact hits by (task, source element).
inline PrpKeyedRows prp_host_keyed_rows(const std::vector<PrpTaskHits>& tasks, const HostMeshData& mesh) {
    PrpKeyedRows rows;
    const uint elements = mesh.num_verts + mesh.num_edges + mesh.num_faces;
    uint id = 0;
    for (uint t = 0; t < tasks.size(); ++t) {
        for (const RayCasting::HitInfo& h : tasks[t].hits) {
            const uint element = h.type == 0 ? h.src_prim
                                 : h.type == 1 ? mesh.num_verts + h.src_prim
                                               : mesh.num_verts + mesh.num_edges + h.src_prim;
            rows[t * elements + element].push_back(id++);
        }
    }
    return rows;
}

}  // namespace qrl::test
