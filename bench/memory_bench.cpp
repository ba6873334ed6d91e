// Memory of one frame: a 1 m n x n cloth (300 and 700 by default) over a pinned box,
// self-collision and floor on, default scene parameters. After one frame it prints the bytes
// every record holds by buffer family (host vectors by capacity, device buffers by size; a
// device buffer sharing a host vector's storage counts on the host side only), the largest
// members, the contact lists' capacities next to their counts, and the process's peak
// resident memory with its share per vertex. Each size runs in its own child process,
// so one size's peak does not mix into the next.
//
// Arguments: the cloth resolutions (default 300 700); "host" runs the host frame path instead
// of the device path; "consistent" turns consistent_solve on (the host path, bitwise
// reproducible: its positions fingerprint compares runs).

#include "Compute/compute.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/Utils/fingerprint.h"
#include "bench_solver.h"
#include "bench_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using namespace qrl;

namespace {

// ---- bytes of one member ----

template <typename T>
struct is_vector : std::false_type {};
// Together with the primary template above, this tells std::vector apart from every other type, so
// owned_bytes can recurse into nested vectors.
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_set : std::false_type {};
// Any std::set, whatever its comparator and allocator, is matched so its nodes can be estimated.
template <typename T, typename C, typename A>
struct is_set<std::set<T, C, A>> : std::true_type {};

/// Bytes a host element owns beyond its own size (inner vectors and set nodes).
template <typename T>
std::uint64_t owned_bytes(const T& value) {
    if constexpr (is_vector<T>::value) {
        // Capacity is counted rather than size, so slots reserved but not yet filled show up too.
        std::uint64_t b = value.capacity() * sizeof(typename T::value_type);
        // Nested vectors add their own storage. For example, a vector<vector<uint>> counts its
        // outer capacity times sizeof(vector) plus each inner vector's capacity times 4.
        for (const auto& v : value) b += owned_bytes(v);
        return b;
    } else if constexpr (is_set<T>::value) {
        // The estimate is the element size plus 32 bytes of node overhead per element; the
        // elements' own inner storage is not followed.
        return value.size() * (sizeof(typename T::value_type) + 32);  // one red-black node each
    } else {
        // Scalars and plain structs own nothing beyond the bytes their containing vector already
        // counted.
        return 0;
    }
}

template <typename T>
std::uint64_t member_bytes(const compute::Buffer<T>& b) {
    // Returning 0 makes Report::add skip the buffer entirely, so shared storage is neither double
    // counted nor listed.
    if (b.shares_storage()) return 0;  // the host vector it shares is counted on the host side
    // Sizes are rounded up to a multiple of 64 bytes; for example, 100 bytes counts as 128 and 64
    // stays 64.
    return (b.size_bytes() + 63) / 64 * 64;
}
template <typename T>
std::uint64_t member_bytes(const std::vector<T>& v) {
    return owned_bytes(v);
}

// ---- the report ----

struct Row {
    std::uint64_t host = 0;
    std::uint64_t device = 0;
};

struct Report {
    // Keyed by family name, so the table prints in alphabetical order of family.
    std::map<std::string, Row> families;
    // Pairs of (bytes, label), so sorting them orders by size first and by label on ties.
    std::vector<std::pair<std::uint64_t, std::string>> members;

    // The device flag picks the column a member is added to and also prefixes its label.
    template <typename M>
    void add(const std::string& family, const std::string& name, const M& member, bool device) {
        const std::uint64_t b = member_bytes(member);
        // Zero-byte members (empty vectors, shared buffers) create no family row and no member
        // line.
        if (b == 0) return;
        (device ? families[family].device : families[family].host) += b;
        members.emplace_back(b, std::string(device ? "device " : "host   ") + name);
    }
};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string sim_family(std::string_view name) {
    // This test must come before the "sa_cg" prefix test below, because several of these names
    // also start with "sa_cg" and would otherwise land among the PCG vectors.
    if (is_one_of(name, {"sa_cgA_diag", "sa_cgA_offdiag_triplet", "sa_cgA_offdiag_triplet_info", "vert_adj_dofs",
                         "vert_adj_dofs_csr"}))
        return "sim: Hessian blocks and layout";
    if (name.starts_with("sa_cg") || is_one_of(name, {"sa_block_result", "sa_pcg_reduce_result", "sa_dof_locks"}))
        return "sim: PCG vectors";
    // Any name containing "cluster" counts, wherever the word appears in the name.
    if (name.find("cluster") != std::string_view::npos) return "sim: constraint colouring";
    return "sim: state vectors";
}

std::string collision_family(std::string_view name) {
    // Counters are classified first; the prefix tests after this run in order, from most to least
    // specific.
    if (is_collision_count_member(name)) return "collision: counters, per-DOF";
    if (name.starts_with("broad_phase_list")) return "collision: broad-phase lists";
    // This must precede the plain "narrow_phase_list" prefix, which also matches the edge-face
    // list names.
    if (name.starts_with("narrow_phase_list_ef")) return "collision: edge-face lists";
    if (name.starts_with("narrow_phase_list")) return "collision: contact pair list";
    // Every name that matches no earlier test falls into this family.
    return "collision: contact triplet lists";
}

template <typename Sim>
void add_sim(Report& r, const Sim& sim, bool device) {
    for_each_simulation_data_member(
        [&](const char* name, const auto& m) { r.add(sim_family(name), std::string("sim.") + name, m, device); }, sim);
    visit_element_families(
        [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            const std::string family = std::string("elements: ") + Record::log_name;
            // This stays null for records without factored Hessians, so the comparison below can
            // never match a member's non-null address.
            const void* factors = nullptr;
            if constexpr (Record::factored_hessian) factors = &record.hessian_factors;
            const auto add_member = [&](const auto& m) {
                // Members are recognised by address, not by name: the visitor passes references
                // into the record itself.
                const void* p = &m;
                const char* part = p == &record.hessians           ? "hessians"
                                   : p == factors                  ? "hessian factors"
                                   : p == &record.gradients        ? "gradients"
                                   : p == &record.offdiag_triplet_offsets ? "triplet offsets"
                                   : p == &record.vert_adj_elements_csr   ? "adjacency"
                                                                          : "element data";
                r.add(family, family + "." + part, m, device);
            };
            Constitutions::for_each_device_member(add_member, record);
            // Added explicitly; since its address matches none of the compared members, it is
            // labelled "element data".
            add_member(record.vert_adj_elements);
        },
        sim);
}

template <typename Record, typename Visit>
void add_record(Report& r, const std::string& family, const Record& record, bool device, Visit visit) {
    // The visit callable adapts each record type's own member walker to the common (name, member)
    // form.
    visit([&](const char* name, const auto& m) { r.add(family, family + "." + name, m, device); }, record);
}

std::unique_ptr<NewtonSolver> make_solver(uint n, bool consistent) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
    std::vector<Initializer::WorldData> objects = bench::cloth_and_cube(n);
    // 1 m wide, 0.8 mm above the box top (the grid lies at y 0.1): within contact reach.
    objects[0].translation = float3(-0.5f, 0.5008f, -0.5f);
    objects[1].scale = float3(0.6f);
    objects[1].translation = float3(0.0f, 0.3f, 0.0f);  // standing on the floor
    // The predicate returns true for every index, so all of the box's vertices are pinned.
    objects[1].set_pinned_verts_from_functions([](uint) { return true; },
                                               Initializer::default_fixed_point_stiffness, {});
    for (const auto& o : objects) solver->world_data.push_back(o);
    SceneParams& p = *solver->scene_params;
    p.use_self_collision = true;
    p.use_floor = true;
    p.consistent_solve = consistent;
    bench::quiet_init_solver(*solver);
    return solver;
}

void run(uint n, bool host_path, bool consistent) {
    compute::set_log_level(compute::LogLevel::warning);
    auto solver = make_solver(n, consistent);
    // Reading the peak and current RSS before the step separates what initialisation costs from
    // what the first frame adds.
    const std::uint64_t init_hwm_kb = bench::status_kb("VmHWM:"), init_rss_kb = bench::status_kb("VmRSS:");
    host_path ? solver->physics_step_CPU() : solver->physics_step_GPU();
    const std::uint64_t hwm_kb = bench::status_kb("VmHWM:"), rss_kb = bench::status_kb("VmRSS:");

    const NewtonSolver& s = *solver;
    Report r;
    add_record(r, "mesh", *s.host_mesh_data, false, [](auto f, const auto& m) { for_each_mesh_data_member(f, m); });
    add_record(r, "mesh", *s.mesh_data, true, [](auto f, const auto& m) { for_each_mesh_data_member(f, m); });
    add_sim(r, *s.host_sim_data, false);
    add_sim(r, *s.sim_data, true);
    // The label is picked by comparing pointers with the face tree.
    for (const auto* tree : {s.lbvh_data_face, s.lbvh_data_edge}) {
        add_record(r, tree == s.lbvh_data_face ? "lbvh: faces" : "lbvh: edges", *tree, true,
                   [](auto f, const auto& m) { for_each_lbvh_data_member(f, m); });
    }
    // The same flag picks both the data source (device or host collision record) and the column
    // the bytes go to.
    for (const bool device : {false, true}) {
        const auto visit = [&](const char* name, const auto& m) {
            r.add(collision_family(name), std::string("collision.") + name, m, device);
        };
        if (device) for_each_collision_data_member(visit, *s.collision_data);
        else for_each_collision_data_member(visit, *s.host_collision_data);
    }
    const auto untangling = [](auto f, const auto& m) {
        // This drops the UntanglingExtent argument so the walker fits the two-argument visitor
        // that add_record passes.
        for_each_untangling_data_member([&](const char* name, UntanglingExtent, const auto& x) { f(name, x); }, m);
        for_each_untangling_host_only_member(f, m);
    };
    add_record(r, "untangling", *s.host_untangling_data, false, untangling);
    add_record(r, "untangling", *s.untangling_data, true, untangling);

    const double verts = static_cast<double>(s.host_mesh_data->num_verts);
    // Divides by 2^20, so the figures are MiB, although they are labelled MB.
    const auto mb = [](std::uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::printf("\n== %ux%u cloth over a pinned box, %s path: %u vertices, %u faces, %u edges ==\n", n, n,
                consistent ? "consistent host" : host_path ? "host" : "device", s.host_mesh_data->num_verts,
                s.host_mesh_data->num_faces, s.host_mesh_data->num_edges);
    std::printf("%-38s %10s %10s %10s\n", "family", "host MB", "device MB", "B/vertex");
    Row total;
    for (const auto& [name, row] : r.families) {
        std::printf("%-38s %10.1f %10.1f %10.0f\n", name.c_str(), mb(row.host), mb(row.device),
                    static_cast<double>(row.host + row.device) / verts);
        total.host += row.host;
        total.device += row.device;
    }
    std::printf("%-38s %10.1f %10.1f %10.0f\n", "records total", mb(total.host), mb(total.device),
                static_cast<double>(total.host + total.device) / verts);

    // Reverse iterators sort in descending order, biggest first.
    std::sort(r.members.rbegin(), r.members.rend());
    std::printf("largest members:\n");
    // At most 16 members are printed, fewer if the report holds fewer.
    for (std::size_t k = 0; k < std::min<std::size_t>(r.members.size(), 16); ++k) {
        std::printf("  %9.1f MB  %s\n", mb(r.members[k].first), r.members[k].second.c_str());
    }

    const HostCollisionData& hc = *s.host_collision_data;
    const DeviceCollisionData& dc = *s.collision_data;
    // The vf and ee counts are doubled so they are in the same words as the list sizes; the other
    // lists compare entries with entries.
    std::printf("contact lists, capacity / count after the frame: vf %zu / %u words, ee %zu / %u words, "
                "pairs %zu / %u, raw entries %zu / %u, merged triplets %zu / %u, ef %zu / %u\n",
                dc.broad_phase_list_vf.size(), 2 * hc.broad_phase_count[broad_phase_slot_vf],
                dc.broad_phase_list_ee.size(), 2 * hc.broad_phase_count[broad_phase_slot_ee],
                dc.narrow_phase_list.size(), hc.narrow_phase_count[narrow_phase_slot_pairs],
                dc.triplet.sa_cgA_contact_offdiag_triplet_indices.size(),
                hc.narrow_phase_count[narrow_phase_slot_raw_entries], dc.triplet.sa_cgA_contact_offdiag_triplet.size(),
                hc.narrow_phase_count[narrow_phase_slot_triplets], dc.narrow_phase_list_ef.size(),
                hc.narrow_phase_count[narrow_phase_slot_ef]);

    // The frame's result, to compare runs before and after a memory change.
    std::vector<NewtonSolver::Positions> x;
    s.get_curr_vertices_to_host(x);
    Fingerprint fp;
    // The hash covers the raw float bytes of every object in order, so any bitwise change in any
    // position changes it.
    for (const auto& object : x) fp.add_bytes(object.data(), object.size() * sizeof(object[0]));
    std::printf("positions fingerprint after the frame: %016llx\n", static_cast<unsigned long long>(fp.value()));
    std::printf("after the initialisation: peak RSS %.1f MB, RSS %.1f MB\n", static_cast<double>(init_hwm_kb) / 1024,
                static_cast<double>(init_rss_kb) / 1024);
    // KB/vertex is bytes per vertex divided by 1000. For example, a peak of 1,000,000 kB over
    // 90,000 vertices gives 1,024,000,000 / 90,000 / 1000 ≈ 11.38.
    std::printf("peak RSS %.1f MB (%.2f KB/vertex), RSS now %.1f MB, records %.1f MB (%.2f KB/vertex)\n",
                static_cast<double>(hwm_kb) / 1024, static_cast<double>(hwm_kb) * 1024 / verts / 1000,
                static_cast<double>(rss_kb) / 1024, mb(total.host + total.device),
                static_cast<double>(total.host + total.device) / verts / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint> sizes;
    bool host_path = false, consistent = false;
    for (int k = 1; k < argc; ++k) {
        if (std::string_view(argv[k]) == "host") host_path = true;
        else if (std::string_view(argv[k]) == "consistent") host_path = consistent = true;
        else sizes.push_back(static_cast<uint>(std::strtoul(argv[k], nullptr, 10)));
    }
    if (sizes.empty()) sizes = {300, 700};
    for (const uint n : sizes) {
        if (n < 2) continue;
        // Flushing before fork keeps already buffered output from being written again by the
        // child.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            run(n, host_path, consistent);
            std::fflush(stdout);
            // _Exit runs no atexit handlers or static destructors, which is why stdout is flushed
            // just before it.
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child that crashed or exited non-zero stops the remaining sizes and makes the parent
        // return 1.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("size %u: the run failed (status %d)\n", n, status);
            return 1;
        }
    }
    return 0;
}
