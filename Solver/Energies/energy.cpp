/*
 * Out-of-line destructor, and Energy's default energy recording, which records nothing.
 */
#include "Solver/Energies/energy.h"

namespace qrl {

Energy::~Energy() = default;

void Energy::device_compute_energy(compute::Stream& /*stream*/) {}

}  // namespace qrl
