#pragma once
// Python `NewtonSolver`: the script's handle on one solver object. It owns the solver for
// its whole life and records whether init_solver has completed; every method that needs
// initialised data checks that first.

#include "Solver/SimulationSolver/newton_solver.h"
#include "python/world_data_wrapper.h"

#include <memory>

namespace qrl::python {

class PyNewtonBuilder {
public:
    PyNewtonBuilder() : solver(std::make_unique<NewtonSolver>()) {}

    /// Throws "Solver not initialized. Call init_solver() first." unless init_solver has
    /// completed (and no cleanup_device came after it).
    void require_init() const;
    /// Throws std::runtime_error once init_solver has built the records: the solver
    /// simulates the objects registered before it, so a later one would be listed but never
    /// simulated.
    void require_registration_open() const;
    /// Appends a copy of `world` whose registration id is its position in the list (after
    /// require_registration_open).
    uint register_copy(const Initializer::WorldData& world);
    /// The object query ids a script gives: throws std::runtime_error with the query's
    /// warning text for an id out of range, where the solver's queries return all ones.
    void require_global_vid(uint global_vid) const;
    /// The registered copy with this registration id; throws std::runtime_error
    /// "Invalid registration_id {}. Out of range." when none has it.
    const Initializer::WorldData& registered_object(uint registration_id) const;
    /// The sorted index of a registered object that is part of the initialised data; throws
    /// for an id that names none.
    uint initialised_sorted_index(uint registration_id) const;

    /// init_solver: data initialisation, kernel compilation, restart.
    void init_solver();

    std::unique_ptr<NewtonSolver> solver;
    bool initialized = false;       // init_solver completed and the device is still set
    bool ever_initialized = false;  // the records were built: a second init_solver is refused
};

}  // namespace qrl::python
