#pragma once
// Small scene objects built in code for the Initializer tests: a two-triangle unit square,
// a cloth grid, a closed unit cube (outward winding, centred on its origin), a triangle-
// strip rod and a single tetrahedron, plus the registration bookkeeping the solver adds.

#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/upload_sim_buffers.h"
#include "Solver/SimulationCore/upload_collision_buffers.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"

#include "Compute/context.h"
#include "Solver/SimulationCore/world_data.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qrl::test {

using Initializer::WorldData;
using Positions = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<uint, 3>>;

inline WorldData make_object(const std::string& name, const Positions& positions, const Triangles& triangles,
                             const PhysicsMaterial& material = ClothMaterial{}) {
    WorldData w;
    w.name = name;
    w.load_mesh_from_array(positions, triangles);
    w.physics_material = material;
    w.simulation_type = static_cast<Material::MaterialType>(material.index());
    return w;
}

/// The unit square (0,0,0)-(1,1,0) as triangles (0,1,2) and (0,2,3): 4 vertices, 5 edges
/// (the diagonal 0-2 interior), 1 dihedral edge.
inline WorldData unit_square(const std::string& name = "square", const PhysicsMaterial& material = ClothMaterial{}) {
    return make_object(name, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}, material);
}

/// An n x n vertex grid of spacing h in the xz-plane.
inline WorldData cloth_grid(uint n, float h, const std::string& name = "grid",
                            const PhysicsMaterial& material = ClothMaterial{}) {
    Positions p;
    Triangles t;
    for (uint i = 0; i < n; ++i) {
        for (uint j = 0; j < n; ++j) p.push_back({h * static_cast<float>(j), 0.0f, h * static_cast<float>(i)});
    }
    for (uint i = 0; i + 1 < n; ++i) {
        for (uint j = 0; j + 1 < n; ++j) {
            const uint a = i * n + j, b = a + 1, c = a + n, d = c + 1;
            t.push_back({a, c, b});
            t.push_back({b, c, d});
        }
    }
    return make_object(name, p, t, material);
}

inline Positions cube_positions() {
    return {{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f},
            {-0.5f, -0.5f, 0.5f},  {0.5f, -0.5f, 0.5f},  {0.5f, 0.5f, 0.5f},  {-0.5f, 0.5f, 0.5f}};
}

/// Outward-wound triangles of the cube of cube_positions().
inline Triangles cube_triangles() {
    return {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
            {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}};
}

/// A solid rigid material as the front end prepares it: not a shell, thickness 0.
inline RigidMaterial solid_rigid(float density = 1000.0f) {
    RigidMaterial m;
    m.is_shell = false;
    m.thickness = 0.0f;
    m.density = density;
    return m;
}

/// The unit cube, side 1 centred on its body origin, as a solid rigid body.
inline WorldData rigid_cube(const std::string& name = "cube", const RigidMaterial& material = solid_rigid()) {
    return make_object(name, cube_positions(), cube_triangles(), material);
}

/// A strip of n quads (2n triangles) along x, width 0.01, as a rod.
inline WorldData rod_strip(uint n, const std::string& name = "rod", const RodMaterial& material = RodMaterial{}) {
    Positions p;
    Triangles t;
    for (uint i = 0; i <= n; ++i) {
        p.push_back({0.1f * static_cast<float>(i), 0.0f, 0.0f});
        p.push_back({0.1f * static_cast<float>(i), 0.0f, 0.01f});
    }
    for (uint i = 0; i < n; ++i) {
        const uint a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        t.push_back({a, b, c});
        t.push_back({c, b, d});
    }
    return make_object(name, p, t, material);
}

/// Registration ids and sorted indices in list order, as the front end assigns them to an
/// already sorted list.
inline std::vector<WorldData> registered(std::vector<WorldData> objects) {
    for (uint k = 0; k < objects.size(); ++k) {
        objects[k].registration_id = k;
        objects[k].sorted_index = k;
    }
    return objects;
}

/// Keeps a process-wide SceneParams alive for the scope of a test.
struct SceneParamsScope {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    SceneParamsScope() { set_scene_params_ptr(params); }
};

/// Registered objects run through the mesh-data and simulation-data initialisation.
struct SimScene {
    std::vector<WorldData> objects;
    HostMeshData mesh;
    HostSimulationData sim;
    explicit SimScene(std::vector<WorldData> o) : objects(registered(std::move(o))) {
        Initializer::init_mesh_data(objects, &mesh);
        Initializer::init_sim_data(objects, &mesh, &sim);
        Initializer::size_host_newton_scratch(sim);
    }
};

/// Registered objects run through the whole data initialisation in the solver's order, on a
/// CPU device: mesh data, its upload, simulation data, its upload, PCG sizing, collision
/// arrays and their upload. Keeps a SceneParams alive for the scene's lifetime.
struct DeviceScene {
    SceneParamsScope params;
    std::vector<WorldData> objects;
    compute::Context context{""};
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    HostMeshData host_mesh;
    DeviceMeshData device_mesh;
    HostSimulationData host_sim;
    DeviceSimulationData device_sim;
    HostCollisionData host_collision;
    DeviceCollisionData device_collision;

    explicit DeviceScene(std::vector<WorldData> o, const SceneParams& settings = SceneParams{})
        : objects(registered(std::move(o))) {
        *params.params = settings;
        Initializer::init_mesh_data(objects, &host_mesh);
        Initializer::upload_mesh_buffers(device, stream, &host_mesh, &device_mesh);
        Initializer::init_sim_data(objects, &host_mesh, &host_sim);
        Initializer::size_host_newton_scratch(host_sim);
        Initializer::upload_sim_buffers(device, stream, &host_sim, &device_sim);
        Initializer::resize_pcg_data(device, stream, &host_mesh, &host_sim, &device_sim);
        Initializer::init_collision_data(objects, &host_mesh, &host_sim, &host_collision);
        Initializer::upload_collision_buffers(device, stream, &host_sim, &device_sim, &host_collision,
                                              &device_collision);
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& buffer) {
        std::vector<T> out(buffer.size());
        stream << buffer.copy_to(out.data()) << compute::synchronize();
        return out;
    }
};

}  // namespace qrl::test
