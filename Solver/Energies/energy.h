#pragma once
// The common interface of the incremental-potential terms the Newton solver minimises:
// soft-body inertia, affine-body inertia, springs, triangle stretch, dihedral bending,
// affine-body orthogonality and ground contact. Each term evaluates per-element gradients
// and 3x3 Hessian blocks into its element record (kernel `device_evaluate`, CPU twin
// `host_evaluate`) and adds its total energy into its slot of `sa_system_energy` (kernel
// `device_compute_energy`; energies always come from the kernels). Those operations take
// class-specific arguments and are not virtual; the virtual ones below are what an owning
// pointer to `Energy` needs.
//
// Energy kernels sum their per-element energies over each block of 256 threads with the
// block reduction and add one value per block into the slot with an atomic add; the slot
// is an accumulator that only the caller clears.

#include "Compute/atomic.h"
#include "Compute/block.h"
#include "Compute/buffer.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/Utils/async_compiler.h"
#include "Solver/Utils/reduce_helper.h"

#include <cstdint>
#include <vector>

namespace qrl {

/// Entries of `sa_system_energy` the terms add into.
inline constexpr uint energy_slot_soft_inertia = 0;
inline constexpr uint energy_slot_ground_collision = 1;
inline constexpr uint energy_slot_stretch_spring = 2;
inline constexpr uint energy_slot_stretch_face = 3;
inline constexpr uint energy_slot_bending = 4;
inline constexpr uint energy_slot_abd_inertia = 5;
inline constexpr uint energy_slot_abd_orthogonality = 6;
inline constexpr uint energy_slot_ground_friction = 7;
/// Number of slots the energies use.
inline constexpr uint num_energy_slots = 8;

class Energy {
public:
    virtual ~Energy();
    /// Builds the term's kernels on the compiler's device with its shader options.
    virtual void compile(AsyncCompiler& compiler) = 0;
    /// Records nothing in every term; the energy kernels take class-specific arguments.
    virtual void device_compute_energy(compute::Stream& stream);
    /// The term's entry of a host copy of the energy slots, as a double.
    virtual double host_evaluate(const std::vector<float>& energies) = 0;
};

/// Warp operation of the energy reductions: the sum over the active lanes.
struct EnergyWarpSum {
    template <typename T>
    T operator()(const T* lanes, std::uint32_t mask) const {
        return ParallelIntrinsic::warp_reduce_op_sum(lanes, mask);
    }
};

/// Body of an energy kernel for one block: every thread of the block computes
/// element_energy(dispatch index), the block reduction sums them, and the block's total is
/// added into `slots[slot]` with one atomic add.
template <typename ElementEnergy>
void add_block_energy(const compute::BlockContext& block, compute::BufferView<float> slots, uint slot,
                      ElementEnergy&& element_energy) {
    compute::PerThread<float> values;
    block.for_each_thread([&](uint t) { values[t] = element_energy(block.dispatch_index(t)); });
    const float total = ParallelIntrinsic::block_reduce(block, values, EnergyWarpSum{});
    compute::atomic_fetch_add(slots[slot], total);
}

}  // namespace qrl
