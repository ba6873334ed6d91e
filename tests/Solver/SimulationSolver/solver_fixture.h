#pragma once
// A solver object with a CPU device, scene objects registered the way the Python module
// registers them (a copy whose registration id is its position in the list), and the
// initialisation sequence of init_solver as far as the front end goes.

#include "Solver/SimulationSolver/newton_solver.h"
#include "support/test_scenes.h"

#include <memory>
#include <string>
#include <vector>

namespace qrl::test {

/// Appends a copy of `object` to the solver's list; returns its registration id.
inline uint register_object(SolverInterface& solver, WorldData object) {
    object.registration_id = static_cast<uint>(solver.world_data.size());
    solver.world_data.push_back(std::move(object));
    return solver.world_data.back().registration_id;
}

/// A solver with an owned "cpu" device.
struct SolverFixture {
    std::unique_ptr<NewtonSolver> solver = std::make_unique<NewtonSolver>();

    SolverFixture() { solver->create_device("", "cpu"); }
    explicit SolverFixture(const std::vector<WorldData>& objects) : SolverFixture() {
        for (const WorldData& w : objects) register_object(*solver, w);
    }

    NewtonSolver& operator*() { return *solver; }
    NewtonSolver* operator->() { return solver.get(); }

    /// init_data, compile and the restart, as init_solver runs them.
    void init() {
        solver->init_data(*solver->device_ptr, *solver->stream_ptr);
        AsyncCompiler compiler(*solver->device_ptr);
        solver->compile(compiler);
        compiler.wait_group.wait();
        solver->restart_system();
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& buffer) {
        std::vector<T> out(buffer.size());
        *solver->stream_ptr << buffer.copy_to(out.data()) << compute::synchronize();
        return out;
    }
    template <typename T>
    void upload(compute::Buffer<T>& buffer, const std::vector<T>& values) {
        *solver->stream_ptr << buffer.copy_from(values.data()) << compute::synchronize();
    }
};

inline std::array<float, 3> arr(const float3& v) { return {v.x, v.y, v.z}; }

}  // namespace qrl::test
