/*
 * Ground contact for every vertex, soft and affine. compile builds three kernels: one sums each
 * vertex's contact and friction energy into slots 1 and 7, one adds a soft vertex's gradient and
 * Hessian onto its own record entries, and one spreads a rigid vertex's term over the DOF points
 * of its affine body. Several vertices can share a body, so affine additions use per-component
 * float atomics on the device and byte spin locks on the CPU. store_abd_inertia assigns its
 * entries, so these additions must run after the affine inertia evaluation.
 */
#include "Solver/Energies/ground_collision_energy.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/non_finite_error.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <sched.h>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::AbdInertiaView;
using Constitutions::SoftInertiaView;

namespace {

/// One-byte spin locks over borrowed storage. Byte j guards gradient entry j and Hessian
/// block j of the affine-body region of the affine inertia record. A thread holds at most
/// one lock at a time, for a single update.
class ByteSpinLocks {
public:
    // A byte of 0 is free and 1 is held, so the borrowed storage must start at zero or every lock
    // spins forever.
    explicit ByteSpinLocks(std::uint8_t* bytes) : bytes_(bytes) {}

    void lock(std::size_t j) const {
        std::atomic_ref<std::uint8_t> b(bytes_[j]);
        // The acquiring exchange is retried only after a relaxed read sees the byte free. Waiting
        // threads therefore spin on reads and yield the CPU, rather than writing the byte on every
        // attempt.
        while (b.exchange(1, std::memory_order_acquire) == 1) {
            while (b.load(std::memory_order_relaxed) != 0) sched_yield();
        }
    }
    // The release store publishes the guarded update to the next thread whose exchange acquires
    // this byte.
    void unlock(std::size_t j) const { std::atomic_ref<std::uint8_t>(bytes_[j]).store(0, std::memory_order_release); }

private:
    std::uint8_t* bytes_;
};

/// The kernel's addition for scatter_ground_affine: one float atomic per component.
struct AtomicAdd {
    void operator()(BufferView<float3> entries, uint i, const float3& value) const {
        float3& target = entries[i];
        // Components are added one by one. The final sums hold once the dispatch ends, but their
        // float rounding depends on the order in which threads arrive.
        for (uint k = 0; k < 3; ++k) compute::atomic_fetch_add(target[k], value[k]);
    }
    void operator()(BufferView<float3x3> entries, uint i, const float3x3& value) const {
        float3x3& target = entries[i];
        // float3x3 is indexed column first, so target[col][row] walks all nine entries.
        for (uint col = 0; col < 3; ++col)
            for (uint row = 0; row < 3; ++row) compute::atomic_fetch_add(target[col][row], value[col][row]);
    }
};

}  // namespace

// Parameters bind by name: x_step_start comes before x here, while the member list has them the
// other way round.
GroundCollisionEnergy::GroundCollisionEnergy(BufferView<float> rest_vert_area, BufferView<uint> vert_is_fixed,
                                             BufferView<float> vert_thickness, BufferView<float> vert_d_hat,
                                             BufferView<float> vert_friction_mu, BufferView<float3> x_step_start,
                                             BufferView<float3> x, BufferView<float3> scaled_model_x,
                                             BufferView<VertexToDofMap> vert_to_dof,
                                             BufferView<float> system_energy)
    : sa_rest_vert_area(rest_vert_area),
      sa_vert_is_fixed(vert_is_fixed),
      sa_vert_thickness(vert_thickness),
      sa_vert_d_hat(vert_d_hat),
      sa_vert_friction_mu(vert_friction_mu),
      sa_x(x),
      sa_x_step_start(x_step_start),
      sa_scaled_model_x(scaled_model_x),
      sa_system_energy(system_energy),
      sa_vert_to_dof(vert_to_dof) {}

void GroundCollisionEnergy::compile(AsyncCompiler& compiler) {
    // The kernels capture these local copies by value and keep reading the buffers bound when
    // compile ran.
    const BufferView<float> area = sa_rest_vert_area;
    const BufferView<uint> is_fixed = sa_vert_is_fixed;
    const BufferView<float> thickness = sa_vert_thickness;
    const BufferView<float> d_hat = sa_vert_d_hat;
    const BufferView<float> mu = sa_vert_friction_mu;
    const BufferView<float3> x_now = sa_x;
    const BufferView<float3> x_start = sa_x_step_start;
    const BufferView<float3> body_x = sa_scaled_model_x;
    const BufferView<float> slots = sa_system_energy;
    const BufferView<VertexToDofMap> vert_to_dof = sa_vert_to_dof;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, BufferView<float3> x, float floor_y, bool use_floor,
                                  float stiffness, uint contact_energy_type) {
            const GroundSettings s{floor_y, use_floor, stiffness, contact_energy_type};
            compute::PerThread<float2> values;
            block.for_each_thread([&](uint t) {
                const uint v = block.dispatch_index(t);
                // ground_vertex_energy returns contact energy in x and friction energy in y. The
                // float2 block sum then feeds the two slots with one atomic add each.
                values[t] = ground_vertex_energy(
                    gather_ground_vertex(v, x, x_start, is_fixed, area, thickness, d_hat, mu), s);
            });
            const float2 total = ParallelIntrinsic::block_reduce(block, values, EnergyWarpSum{});
            compute::atomic_fetch_add(slots[energy_slot_ground_collision], total.x);
            compute::atomic_fetch_add(slots[energy_slot_ground_friction], total.y);
        }),
        compiler.option);

    shader_soft = compiler.device.compile(
        compute::thread_kernel([=](uint i, const SoftInertiaView& rec, float floor_y, bool use_floor, float stiffness,
                                   uint contact_energy_type) {
            const GroundSettings s{floor_y, use_floor, stiffness, contact_energy_type};
            const GroundVertexTerm r = ground_vertex_gradient_hessian(
                gather_ground_vertex(i, x_now, x_start, is_fixed, area, thickness, d_hat, mu), s);
            // The dispatch index is both the soft vertex and its record entry, so each thread owns
            // entry i and a plain read-modify-write is enough.
            if (!r.active) return;
            rec.gradients[i] = rec.gradients[i] + r.gradient;
            rec.hessians[i] = rec.hessians[i] + r.hessian;
        }),
        compiler.option);

    shader_affine = compiler.device.compile(
        compute::thread_kernel([=](uint i, const AbdInertiaView& rec, float floor_y, bool use_floor, float stiffness,
                                   uint first_rigid_vertex, uint contact_energy_type) {
            const GroundSettings s{floor_y, use_floor, stiffness, contact_energy_type};
            // The dispatch index counts rigid vertices only; adding first_rigid_vertex turns it
            // into the global vertex index. The dispatch size is therefore the rigid vertex count.
            const uint v = first_rigid_vertex + i;
            const GroundVertexTerm r = ground_vertex_gradient_hessian(
                gather_ground_vertex(v, x_now, x_start, is_fixed, area, thickness, d_hat, mu), s);
            if (!r.active) return;  // an inactive vertex would add zeros
            // Keeps only the DOF-index bits of the map entry; the affine body is looked up from
            // these bits.
            const uint dof = vert_to_dof[v].value & VertexToDofMap::mask_extract_dof_idx;
            // The weights come from the vertex's scaled model position, and one vertex term is
            // spread over its body's DOF points. Vertices of the same body run in parallel, hence
            // the atomic addition.
            scatter_ground_affine(ground_affine_body(dof, first_rigid_vertex), ground_affine_weights(body_x[v]), r,
                                  rec.gradients, rec.hessians, AtomicAdd{});
        }),
        compiler.option);
}

void GroundCollisionEnergy::device_compute_energy(compute::Stream& stream, const compute::Buffer<float3>& x,
                                                  float floor_y, bool use_floor, float stiffness,
                                                  uint contact_energy_type, std::size_t n) {
    stream << shader_energy(x.view(), floor_y, use_floor, stiffness, contact_energy_type)
                  .dispatch(static_cast<uint>(n));
}

// Dispatches shader_soft over n soft vertices. This adds gradients and Hessian blocks into the
// record and writes no energy slot.
void GroundCollisionEnergy::device_compute_energy(compute::Stream& stream, const SoftRecord& record, float floor_y,
                                                  bool use_floor, float stiffness, uint contact_energy_type,
                                                  std::size_t n) {
    stream << shader_soft(Constitutions::kernel_view(record), floor_y, use_floor, stiffness, contact_energy_type)
                  .dispatch(static_cast<uint>(n));
}

// Dispatches shader_affine over n rigid vertices. The CPU twin uses num_verts_soft as the
// first_rigid_vertex offset.
void GroundCollisionEnergy::device_compute_energy(compute::Stream& stream, const AffineRecord& record, float floor_y,
                                                  bool use_floor, float stiffness, uint first_rigid_vertex,
                                                  uint contact_energy_type, std::size_t n) {
    stream << shader_affine(Constitutions::kernel_view(record), floor_y, use_floor, stiffness, first_rigid_vertex,
                            contact_energy_type)
                  .dispatch(static_cast<uint>(n));
}

void GroundCollisionEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh) {
    const SceneParams& params = get_scene_params();
    // Without a floor the term adds nothing, and no non-finite check runs.
    if (!params.use_floor) return;
    const GroundSettings s{params.floor.y, params.use_floor, params.stiffness_collision, params.contact_energy_type};

    // The continued barrier is finite for every finite gap, so a non-finite contact
    // coefficient means non-finite positions or settings reached this term: the vertex adds
    // nothing and the pass throws NonFiniteSystemError once the loops are done.
    std::atomic<bool> non_finite{false};
    const auto evaluate = [&](uint v) {
        GroundVertexTerm r = ground_vertex_gradient_hessian(
            gather_ground_vertex(v, sim.sa_x, sim.sa_x_step_start, mesh.sa_vert_is_fixed, mesh.sa_rest_vert_area,
                                 sim.sa_vert_thickness, sim.sa_vert_d_hat, sim.sa_vert_friction_mu),
            s);
        if (!std::isfinite(r.k1) || !std::isfinite(r.k2)) {
            // A relaxed store is enough because the flag is read only after the parallel loops
            // have joined.
            non_finite.store(true, std::memory_order_relaxed);
            r.active = false;
        }
        return r;
    };

    auto& soft = sim.soft_inertia;
    if (!soft.vertices.empty()) {
        CpuParallel::parallel_for(
            0, static_cast<uint>(soft.vertices.size()),
            [&](uint i) {
                // Soft vertex i is also global vertex i, so soft vertices come first in sa_x.
                const GroundVertexTerm r = evaluate(i);
                if (!r.active) return;
                soft.gradients[i] = soft.gradients[i] + r.gradient;
                soft.hessians[i] = soft.hessians[i] + r.hessian;
            },
            256);
    }

    auto& affine = sim.abd_inertia;
    if (!affine.dofs.empty()) {
        // For example, 10 bodies give 160 Hessian blocks and 40 gradients, so at least 160 lock
        // bytes are needed, which is 40 uints of sa_dof_locks. Gradient indices stay below that
        // bound as well.
        const std::size_t num_blocks = affine.hessians.size();  // 16 per body, the largest index range
        if (sim.sa_dof_locks.size() * sizeof(uint) < num_blocks) {
            compute::log_fatal("Ground collision: {} lock bytes in sa_dof_locks cannot guard {} Hessian blocks",
                               sim.sa_dof_locks.size() * sizeof(uint), num_blocks);
        }
        // The uint storage is reused byte by byte, giving one lock per byte and sizeof(uint) locks
        // per element.
        const ByteSpinLocks locks(reinterpret_cast<std::uint8_t*>(sim.sa_dof_locks.data()));
        const uint first_rigid_vertex = sim.num_verts_soft;
        CpuParallel::parallel_for(
            0, sim.num_verts_rigid,
            [&](uint k) {
                const uint v = first_rigid_vertex + k;
                const GroundVertexTerm r = evaluate(v);
                if (!r.active) return;
                const uint dof = sim.sa_vert_to_dof[v].value & VertexToDofMap::mask_extract_dof_idx;
                scatter_ground_affine(ground_affine_body(dof, first_rigid_vertex),
                                      ground_affine_weights(sim.sa_scaled_model_x[v]), r, affine.gradients,
                                      affine.hessians, [&](auto& entries, uint i, const auto& value) {
                                          // Locking by entry index serialises updates to the same
                                          // gradient or block coming from vertices of one body. A
                                          // gradient and a Hessian block with equal index share
                                          // one byte.
                                          locks.lock(i);
                                          entries[i] = entries[i] + value;
                                          locks.unlock(i);
                                      });
            },
            256);
    }
    // The throw comes only after both loops, so every vertex with finite coefficients has already
    // added its term.
    if (non_finite.load()) throw_non_finite("NaN detected in ground collision computation");
}

double GroundCollisionEnergy::host_evaluate(const std::vector<float>& energies) {
    // Returns slot 1 only; the friction energy that the energy kernel adds into slot 7 is not part
    // of this value.
    return static_cast<double>(energies.at(energy_slot_ground_collision));
}

}  // namespace qrl
