#pragma once
// Wall-clock seconds the frame steps spend per stage, summed over frames until reset, for
// benchmarks and profiling. Device work on the compute layer's stream runs to completion
// when it is submitted, so timing the submitting code times the kernels.

#include <chrono>

namespace qrl {

struct FrameStageTimes {
    double energies = 0.0;     // energy evaluation (gradients and Hessian blocks)
    double assembly = 0.0;     // system resets and assembly
    double linear_solve = 0.0; // conjugate gradient, including the gate's re-solve
    double line_search = 0.0;  // CCD pass, energy backtracking and step application
    double collision = 0.0;    // tree rebuild and contact-list update
    double frame = 0.0;        // whole frames
    unsigned frames = 0;

    void reset() { *this = FrameStageTimes{}; }
};

/// Adds the seconds between its construction and destruction to one stage's total.
class StageClock {
public:
    explicit StageClock(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~StageClock() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    double& total_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace qrl
