#pragma once
// Linear systems for the assembly, product and conjugate-gradient tests: a host record laid
// out by the Initializer's element adjacency (soft DOFs, springs and whatever else a test
// adds) with its twin on a CPU device (layout, system vectors and the element records'
// heads uploaded), and the dense reference matrix of an assembled system.

#include "Compute/compute.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/upload_host_vector.h"
#include "support/element_layout_fixtures.h"

#include <Eigen/Dense>

#include <vector>

namespace qrl::test {

/// Host and device records of one system. `lay_out()` builds the element adjacency and the
/// Hessian layout of the host record's families and sizes the solver vectors on both sides;
/// `upload()` copies the layout, the element records and the system arrays to the device.
struct LinearSystemScene {
    compute::Context context{""};
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    HostSimulationData host;
    DeviceSimulationData dev;

    explicit LinearSystemScene(HostSimulationData h) : host(std::move(h)) {}

    void lay_out() {
        Initializer::init_element_adjacency(&host);
        Initializer::size_host_newton_scratch(host);
        host.sa_num_dof.assign(1, host.num_dof);
        Initializer::resize_pcg_data(device, stream, nullptr, &host, &dev);
    }

    template <typename T>
    void up(compute::Buffer<T>& buffer, const std::vector<T>& v) {
        if (!v.empty()) stream << upload_host_vector(device, buffer, v);
    }

    template <typename HostRecord, typename DeviceRecord>
    void upload_record(const HostRecord& h, DeviceRecord& d) {
        if (element_dofs(h).empty()) return;
        Constitutions::for_each_device_member([&](auto& device_member, const auto& host_member) { up(device_member, host_member); },
                                              d, h);
    }

    void upload() {
        dev.num_verts_total = host.num_verts_total;
        dev.num_verts_soft = host.num_verts_soft;
        dev.num_verts_rigid = host.num_verts_rigid;
        dev.num_affine_bodies = host.num_affine_bodies;
        dev.num_dof = host.num_dof;
        up(dev.sa_num_dof, host.sa_num_dof);
        up(dev.sa_cgA_offdiag_triplet, host.sa_cgA_offdiag_triplet);
        up(dev.sa_cgA_offdiag_triplet_info, host.sa_cgA_offdiag_triplet_info);
        up(dev.vert_adj_dofs_csr, host.vert_adj_dofs_csr);
        up(dev.sa_cgB, host.sa_cgB);
        up(dev.sa_cgA_diag, host.sa_cgA_diag);
        upload_record(host.soft_inertia, dev.soft_inertia);
        upload_record(host.stretch_springs, dev.stretch_springs);
        upload_record(host.stretch_faces, dev.stretch_faces);
        upload_record(host.bending_edges, dev.bending_edges);
        upload_record(host.stress_tets, dev.stress_tets);
        upload_record(host.abd_inertia, dev.abd_inertia);
        upload_record(host.abd_orthogonality, dev.abd_orthogonality);
        stream << compute::synchronize();
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& buffer) {
        std::vector<T> out(buffer.size());
        stream << buffer.copy_to(out.data()) << compute::synchronize();
        return out;
    }
};

/// Adds block (row, column) of a 3x3 block into a dense (3n x 3n) matrix.
inline void add_dense_block(Eigen::MatrixXd& a, uint row, uint column, const float3x3& block) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) a(3 * row + r, 3 * column + c) += block[c][r];
}

/// The dense matrix of diagonal blocks plus every triplet holding a block (flag bit 3).
inline Eigen::MatrixXd dense_system(const std::vector<float3x3>& diag, const std::vector<MatrixTriplet3x3>& triplets,
                                    uint num_triplets) {
    const uint n = static_cast<uint>(diag.size());
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(3 * n, 3 * n);
    for (uint i = 0; i < n; ++i) add_dense_block(a, i, i, diag[i]);
    for (uint p = 0; p < num_triplets; ++p) {
        const MatrixTriplet3x3& t = triplets[p];
        if (t.indices[2] & MatrixTriplet3x3::flag_has_block) add_dense_block(a, t.indices[0], t.indices[1], matrix_triplet_block(t));
    }
    return a;
}

inline Eigen::VectorXd to_dense(const std::vector<float3>& v) {
    Eigen::VectorXd r(3 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        for (int c = 0; c < 3; ++c) r[3 * i + c] = v[i][c];
    return r;
}

inline std::vector<float3> from_dense(const Eigen::VectorXd& v) {
    std::vector<float3> r(v.size() / 3);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = float3(float(v[3 * i]), float(v[3 * i + 1]), float(v[3 * i + 2]));
    return r;
}

}  // namespace qrl::test
