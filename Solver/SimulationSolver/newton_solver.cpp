/*
 * Defines the defaulted constructor and destructor out of line.
 */
#include "Solver/SimulationSolver/newton_solver.h"

namespace qrl {

NewtonSolver::NewtonSolver() = default;

NewtonSolver::~NewtonSolver() = default;

}  // namespace qrl
