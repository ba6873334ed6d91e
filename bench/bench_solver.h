#pragma once
// The frame-step benchmarks' solver start-up: quiet logs and statistics off, then
// init_data, compile and restart_system as init_solver runs them.

#include "Solver/SimulationSolver/newton_solver.h"

namespace qrl::bench {

inline void quiet_init_solver(NewtonSolver& solver) {
    SceneParams& p = *solver.scene_params;
    p.print_pcg_info = false;
    p.print_collision_info = false;
    p.collect_iteration_debug = false;
    solver.init_data(*solver.device_ptr, *solver.stream_ptr);
    AsyncCompiler compiler(*solver.device_ptr);
    solver.compile(compiler);
    solver.restart_system();
}

}  // namespace qrl::bench
