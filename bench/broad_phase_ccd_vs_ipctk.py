#!/usr/bin/env python3
"""Broad phase + CCD of the layered-cloth workload, ours against the IPC Toolkit.

Runs bench_broad_phase_ccd (which builds the workload, times our swept LBVH queries and
additive CCD at each worker count and dumps its arrays), then, when the `ipctk` module is
importable, times on the same arrays and in the same run:
  - ipctk's swept Candidates.build (boxes inflated by 1e-3, as ours) followed by
    Candidates.compute_collision_free_stepsize with AdditiveCCD, and
  - ipctk's all-in-one compute_collision_free_stepsize (zero inflation),
both with min_distance 2e-3 (our CCD thickness), and prints ipctk time / ours. Without
ipctk it prints our figures alone. ipctk is a measuring stick only: install it in a
separate environment and run this script with that environment's interpreter.

  broad_phase_ccd_vs_ipctk.py [--bench build/bench/bench_broad_phase_ccd]
                              [--sizes 10000,100000[,1000000]] [--workers 8,1] [--repeats 5]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

REACH = 1e-3
THICKNESS = 2e-3


def parse_results(text):
    results = {}
    for line in text.splitlines():
        if not line.startswith("RESULT "):
            continue
        fields = dict(kv.split("=", 1) for kv in line.split()[1:])
        results[(int(fields["size"]), int(fields["workers"]))] = fields
    return results


def best_of(repeats, fn):
    best, value = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - t0)
    return best, value


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "bench", "bench_broad_phase_ccd"))
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--workers", default="8,1")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    try:
        import numpy as np
        import ipctk
    except ImportError:
        ipctk = None

    with tempfile.TemporaryDirectory() as tmp:
        cmd = [args.bench, "--sizes", args.sizes, "--workers", args.workers, "--repeats", str(args.repeats)]
        if ipctk is not None:
            cmd += ["--dump", tmp]
        run = subprocess.run(cmd, check=True, capture_output=True, text=True)
        for line in run.stdout.splitlines():
            if not line.startswith("RESULT"):
                print(line)
        ours = parse_results(run.stdout)
        if ipctk is None:
            print("ipctk is not importable: our figures only")
            return 0

        sizes = [int(s) for s in args.sizes.split(",")]
        workers = [int(w) for w in args.workers.split(",")]
        print("\nipctk %s on the same arrays (AdditiveCCD, min_distance %g)" % (ipctk.__version__, THICKNESS))
        print("%8s %7s | %10s %10s %7s | %10s %7s | %10s %10s | %s" % (
            "size", "workers", "ours ms", "ipctk ms", "ratio", "global ms", "ratio", "our VF+EE", "ipctk", "toi ours/ipctk/global"))
        for size in sizes:
            load = lambda name: np.load(os.path.join(tmp, "%d_%s.npy" % (size, name)))
            x0 = np.asfortranarray(load("x0"))
            x1 = np.asfortranarray(load("x1"))
            edges = np.asfortranarray(load("edges"))
            faces = np.asfortranarray(load("faces"))
            mesh = ipctk.CollisionMesh(x0, edges, faces)
            for nw in workers:
                ipctk.set_num_threads(nw)

                def swept():
                    candidates = ipctk.Candidates()
                    candidates.build(mesh, x0, x1, REACH)
                    toi = candidates.compute_collision_free_stepsize(mesh, x0, x1, THICKNESS, ipctk.AdditiveCCD())
                    return toi, candidates

                def global_call():
                    return ipctk.compute_collision_free_stepsize(mesh, x0, x1, THICKNESS, None, ipctk.AdditiveCCD())

                t_swept, (toi_swept, candidates) = best_of(args.repeats, swept)
                t_global, toi_global = best_of(args.repeats, global_call)
                mine = ours[(size, nw)]
                t_ours = float(mine["total_ms"]) / 1e3
                our_pairs = "%d+%d" % (int(mine["vf"]) - int(mine["vf_shared"]), int(mine["ee"]) - int(mine["ee_shared"]))
                their_pairs = "%d+%d" % (len(candidates.fv_candidates), len(candidates.ee_candidates))
                print("%8d %7d | %10.2f %10.2f %7.2f | %10.2f %7.2f | %10s %10s | %.5g / %.5g / %.5g" % (
                    size, nw, t_ours * 1e3, t_swept * 1e3, t_swept / t_ours, t_global * 1e3, t_global / t_ours,
                    our_pairs, their_pairs, float(mine["toi"]), toi_swept, toi_global))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
