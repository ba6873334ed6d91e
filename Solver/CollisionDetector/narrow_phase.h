#pragma once
// NarrowPhasesDetector: the host-side object of the narrow phase. It points at the device
// and host collision records (owned by the solver) and holds the narrow-phase kernels; it
// offers the operations the Newton solver drives once or more per Newton iteration:
// counter resets, count downloads with capacity tests, buffer growth and the retry rule
// around a detection stage, the snapshot of the iteration-0 pair count, the list download
// for the deterministic host path, and chunked dispatch of kernels over pair lists.
//
// Two facts carry state across the Newton iterations of one time step: the scene's
// current_nonlinear_iter and friction_pair_count. At iteration 0 the pair stages fill
// narrow_phase_list from slot 0 and the snapshot records the count; at every later
// iteration the counter reset restores slot 0 to that count, so the iteration-0 pairs
// (which carry the lagged friction data) stay at the head of the list and growth keeps them.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/async_compiler.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace qrl {

/// Largest number of threads of one dispatch over a pair list (65,535 blocks of 256).
inline constexpr uint large_dispatch_chunk = 16776960u;

/// Extra attempts of the retry rule before a count that still does not fit is fatal.
inline constexpr uint max_buffer_resize_attempts = 10;

/// The detection stages the retry rule runs around; each has its counter reset, its count
/// download and its fatal message.
enum class DetectionStage { broad_phase, narrow_phase, ccd_broad_phase };

class NarrowPhasesDetector {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    DeviceCollisionData* collision_data = nullptr;
    HostCollisionData* host_collision_data = nullptr;

    // Fill kernels: element dispatch_id of the buffer gets the constant; dispatched over
    // the buffer's whole length.
    compute::Shader<View<float>> fill_float_one;
    compute::Shader<View<float>> fill_float_zero;
    compute::Shader<View<uint>> fill_uint_zero;

    /// Builds the detector's kernels. Both record pointers must be set.
    void compile(AsyncCompiler& compiler);
    /// Builds the continuous-collision stage's kernels and the fill kernels.
    void compile_ccd(AsyncCompiler& compiler);
    /// The solver's start-up self test of the detector; it checks nothing and changes nothing.
    void unit_test(const compute::Device& device, compute::Stream& stream);

    /// Zeroes the 8 broad-phase counters.
    void reset_broadphase_count(compute::Stream& stream);
    /// Zeroes the 12 narrow-phase counters; from Newton iteration 1 on, slot 0 then starts
    /// from friction_pair_count, so new pairs follow the kept iteration-0 pairs.
    void reset_narrowphase_count(compute::Stream& stream);
    /// Zeroes both per-DOF contact counters.
    void reset_pervert_collision_count(compute::Stream& stream);
    /// Zeroes the contact energy accumulator.
    void reset_energy(compute::Stream& stream);
    /// Downloads the contact energy and waits: (barrier energy, friction energy).
    std::pair<float, float> download_energy(compute::Stream& stream);

    /// Downloads broad_phase_count and waits; true when the vertex-face, edge-edge and
    /// edge-face counts each fit half their list (pairs of two words).
    bool download_broadphase_collision_count(compute::Stream& stream);
    /// Downloads narrow_phase_count and waits; true when the contact pairs, the edge-face
    /// pairs, the raw contact entries and the merged contact blocks fit their lists.
    bool download_narrowphase_collision_count(compute::Stream& stream);
    /// At Newton iteration 0 only: records narrow_phase_count slot 0 as friction_pair_count
    /// and downloads it (valid on the host after the next wait on the stream).
    void snapshot_friction_pair_count(compute::Stream& stream);
    /// Grows the device lists to the counts last downloaded (see resize_collision_buffers).
    void resize_buffers(const compute::Device& device, compute::Stream& stream);
    /// Downloads the first narrow_phase_count[0] contact pairs and their index pairs into
    /// the host record (enlarging its lists when needed, never shrinking them) and waits.
    void download_narrow_phase_list(compute::Stream& stream);

    /// The retry rule around a detection stage: runs it and downloads its counts; while
    /// they do not fit, up to 10 more times, grows the buffers, resets the stage's counters
    /// and reruns it. A count that still does not fit after the tenth growth is fatal.
    /// The contact broad phase and the barrier pairs expect their counters zeroed by the
    /// caller before the first run; the CCD broad phase logs each retry.
    void run_with_buffer_growth(const compute::Device& device, compute::Stream& stream, DetectionStage stage,
                                const std::function<void()>& run_stage);

    /// Runs function(count, offset) over consecutive chunks of at most 16,776,960 of the
    /// n threads; nothing for n = 0.
    template <typename F>
    static void dispatch_large_thread_template(F&& function, uint n) {
        const uint chunks = n / large_dispatch_chunk + (n % large_dispatch_chunk != 0 ? 1u : 0u);
        for (uint i = 0; i < chunks; ++i) {
            const uint offset = i * large_dispatch_chunk;
            const uint count = std::min(n - offset, large_dispatch_chunk);
            function(count, offset);
        }
    }
};

}  // namespace qrl
