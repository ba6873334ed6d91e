#pragma once
// NewtonSolver: the solver object behind a Python NewtonSolver. It derives from
// SolverInterface, which holds every record, component, device member and the scene
// parameters; the Newton solver adds its own kernel set after them, so construction
// builds the front end first and destruction releases the Newton kernels first.
//
// One solver object lives per thread at a time: its scheduler is bound to the thread that
// constructed it, and it is destroyed on that thread.

#include "Solver/SimulationSolver/solver_interface.h"

namespace qrl {

class NewtonSolver : public SolverInterface {
public:
    NewtonSolver();
    ~NewtonSolver();
};

}  // namespace qrl
