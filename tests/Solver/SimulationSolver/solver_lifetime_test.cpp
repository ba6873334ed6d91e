// Construction and destruction of the solver object: the shared scene parameters across
// solvers and threads, the scheduler binding of the constructing thread, and the empty
// initial state.

#include "solver_fixture.h"
#include "Solver/Utils/cpu_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

namespace qrl::test {
namespace {

// A CPU-parallel sum over many blocks on the calling thread: the loop machinery works and
// every index is visited once.
void expect_cpu_loops_work() {
    std::vector<uint> hits(100000, 0);
    CpuParallel::parallel_for(0, static_cast<uint>(hits.size()), [&](uint i) { hits[i] += 1; });
    EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0u), hits.size());
    const double sum = CpuParallel::parallel_for_and_reduce_sum<double>(0, 1000, [](uint i) { return double(i); });
    EXPECT_EQ(sum, 499500.0);
}

TEST(SolverLifetime, FreshSolverIsEmptyWithDefaultSceneParams) {
    EXPECT_EQ(get_scene_params_ptr(), nullptr);
    NewtonSolver solver;
    EXPECT_TRUE(solver.world_data.empty());
    EXPECT_EQ(solver.host_mesh_data, nullptr);
    EXPECT_EQ(solver.mesh_data, nullptr);
    EXPECT_EQ(solver.host_sim_data, nullptr);
    EXPECT_EQ(solver.sim_data, nullptr);
    EXPECT_EQ(solver.soft_inertia_energy, nullptr);
    EXPECT_FALSE(solver.device_initialized);
    EXPECT_TRUE(solver.scheduler.is_bound());
    ASSERT_NE(solver.scene_params, nullptr);
    EXPECT_EQ(&get_scene_params(), solver.scene_params.get());
    EXPECT_EQ(solver.scene_params->implicit_dt, 1.0f / 60.0f);
    EXPECT_EQ(solver.scene_params->stiffness_collision, 1e8f);
    EXPECT_EQ(solver.scene_params->current_frame, 0u);
}

TEST(SolverLifetime, SceneParamsAreSharedAcrossThreadsAndGoneAfterTheLastSolver) {
    {
        NewtonSolver first;
        first.scene_params->implicit_dt = 0.01f;
        std::promise<void> changed, checked;
        std::shared_future<void> checked_future = checked.get_future().share();
        SceneParams* seen_on_thread = nullptr;
        std::thread other([&] {
            NewtonSolver second;
            seen_on_thread = second.scene_params.get();
            EXPECT_EQ(second.scene_params->implicit_dt, 0.01f);  // not reset to the default
            second.scene_params->use_floor = false;
            changed.set_value();
            checked_future.wait();
            expect_cpu_loops_work();
        });
        changed.get_future().wait();
        EXPECT_FALSE(first.scene_params->use_floor);
        checked.set_value();
        other.join();
        EXPECT_EQ(seen_on_thread, first.scene_params.get());
        EXPECT_NE(get_scene_params_ptr(), nullptr);  // the first solver still holds it
    }
    EXPECT_EQ(get_scene_params_ptr(), nullptr);
    EXPECT_THROW(get_scene_params(), std::runtime_error);
    NewtonSolver next;
    EXPECT_EQ(next.scene_params->implicit_dt, 1.0f / 60.0f);
    EXPECT_TRUE(next.scene_params->use_floor);
}

TEST(SolverLifetime, SolversConstructedAtOnceOnManyThreadsShareOneRecord) {
    constexpr int threads = 6;
    std::atomic<int> constructed{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<SceneParams*> seen(threads, nullptr);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            NewtonSolver solver;
            seen[t] = solver.scene_params.get();
            constructed.fetch_add(1);
            released.wait();  // every solver stays alive until all were built
        });
    }
    while (constructed.load() < threads) std::this_thread::yield();
    release.set_value();
    for (std::thread& t : pool) t.join();
    for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(get_scene_params_ptr(), nullptr);
}

TEST(SolverLifetime, ReplacingASolverOnOneThreadKeepsCpuLoopsWorking) {
    // As in Python `s = NewtonSolver(); s = NewtonSolver()`: the second is built while the
    // first is alive, then the first is destroyed.
    auto s = std::make_unique<NewtonSolver>();
    s = std::make_unique<NewtonSolver>();
    EXPECT_TRUE(s->scheduler.is_bound());
    expect_cpu_loops_work();
    s.reset();
    expect_cpu_loops_work();
}

TEST(SolverLifetime, SolverDestroyedOnAnotherThreadKeepsCpuLoopsWorking) {
    auto s = std::make_unique<NewtonSolver>();
    std::thread([owned = std::move(s)]() mutable { owned.reset(); }).join();
    expect_cpu_loops_work();
    // A solver built afterwards on this thread initialises a scene with its own loops.
    SolverFixture f({unit_square("cloth")});
    f.init();
    EXPECT_EQ(f->host_sim_data->num_dof, 4u);
}

}  // namespace
}  // namespace qrl::test
