// State files (every DOF's position and velocity) and OBJ files (every object's surface) of
// the persistent frame state, written and read back.
//
// State file: "o State", one "v x y z" line per DOF position, "o Velocity", one line per DOF
// velocity. Numbers carry 9 significant digits, which restores every float exactly. A file
// is read completely before anything is applied, so a refused file changes nothing.

#include "Solver/SimulationSolver/solver_interface.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/q_to_x.h"
#include "Solver/Utils/cpu_parallel.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace qrl {

namespace {

// Digits that make a float survive the text round trip bit for bit.
constexpr int float_round_trip_digits = 9;

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A vertex line is "v" followed by blanks and three finite numbers (anything after the third
// number is ignored, as OBJ's optional w). Lines "vt", "vn", ... are not vertex lines.
bool is_vertex_line(std::string_view line) {
    return line.size() >= 2 && line[0] == 'v' && (line[1] == ' ' || line[1] == '\t');
}

std::optional<float3> parse_vertex_line(std::string_view line) {
    std::string_view rest = line.substr(1);
    float values[3];
    for (float& value : values) {
        rest = trim_left(rest);
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '\r') return std::nullopt;
    }
    return float3(values[0], values[1], values[2]);
}

void write_vertex_line(std::ostream& out, const float3& v) { out << "v " << v.x << " " << v.y << " " << v.z << "\n"; }

}  // namespace

void check_directory_exists(std::string_view path) {
    const std::filesystem::path dir = std::filesystem::path(std::string(path)).parent_path();
    if (dir.empty()) return;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(dir, ec);
    if (std::filesystem::exists(status)) return;
    try {
        std::filesystem::create_directories(dir);
        std::cout << "Created directory: " << dir.string() << "\n";
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "Error creating directory: " << e.what() << "\n";
    }
}

void SolverInterface::save_current_frame_state_file(std::string_view path) const {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    const SimulationData<std::vector>& sim = *host_sim_data;
    check_directory_exists(path);
    std::ofstream out{std::string(path), std::ios::out | std::ios::trunc};
    if (!out) throw std::runtime_error(fmt::format("Unable to open file: {}", path));
    out << std::setprecision(float_round_trip_digits);
    out << "o State\n";
    for (uint d = 0; d < sim.num_dof; ++d) write_vertex_line(out, sim.sa_q_frame[d]);
    out << "o Velocity\n";
    for (uint d = 0; d < sim.num_dof; ++d) write_vertex_line(out, sim.sa_v_frame[d]);
    out.close();
    if (out.fail()) throw std::runtime_error(fmt::format("Unable to write file: {}", path));
    compute::log_info("State file saved: {}", path);
}

void SolverInterface::load_state_from_state_file(std::string_view path) {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    SimulationData<std::vector>& sim = *host_sim_data;
    std::ifstream in{std::string(path)};
    if (!in) throw std::runtime_error(fmt::format("Unable to open state file: {}", path));

    const uint n = sim.num_dof;
    std::vector<float3> position(n, float3(0.0f)), velocity(n, float3(0.0f));
    enum class Section { none, state, velocity };
    Section section = Section::none;
    uint count[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    std::string line;
    uint line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        const std::string_view text(line);
        if (text.empty()) continue;
        if (text.starts_with("o State")) {
            section = Section::state;
        } else if (text.starts_with("o Velocity")) {
            section = Section::velocity;
        } else if (section == Section::none || text.front() != 'v') {
            continue;
        } else {
            const int s = static_cast<int>(section);
            if (count[s] >= n) {
                if (section == Section::state) {
                    compute::log_info(
                        "Count of loaded q vertices exceeds the number of state q in the sim data, stopping load.");
                } else {
                    compute::log_info(
                        "Count of loaded qv vertices exceeds the number of state q_v in the sim data, stopping load.");
                }
                throw std::runtime_error(fmt::format("State file {} lists more than {} entries in its {} section.",
                                                     path, n, section == Section::state ? "State" : "Velocity"));
            }
            const std::optional<float3> v = is_vertex_line(text) ? parse_vertex_line(text) : std::nullopt;
            if (!v) throw std::runtime_error(fmt::format("State file {}: unreadable line {}: {}", path, line_number, line));
            (section == Section::state ? position : velocity)[count[s]++] = *v;
            continue;
        }
        // A section header starts its section afresh.
        count[static_cast<int>(section)] = 0;
        seen[static_cast<int>(section)] = true;
    }
    // Positions must be complete; the velocity section may be left out (zero velocities)
    // but, when present, must be complete as well.
    const int st = static_cast<int>(Section::state), ve = static_cast<int>(Section::velocity);
    if (!seen[st] || count[st] != n) {
        throw std::runtime_error(
            fmt::format("State file {} lists {} positions, the scene has {} DOFs.", path, count[st], n));
    }
    if (seen[ve] && count[ve] != n) {
        throw std::runtime_error(
            fmt::format("State file {} lists {} velocities, the scene has {} DOFs.", path, count[ve], n));
    }

    sim.sa_q_frame = position;
    sim.sa_v_frame = velocity;
    CpuParallel::parallel_for(0, sim.num_verts_total, [&](uint v) {
        const VertexToDofMap map = sim.sa_vert_to_dof[v];
        const float3& u = sim.sa_scaled_model_x[v];
        sim.sa_x_frame[v] = q_to_x(position, map, u);
        sim.sa_vert_v_frame[v] = q_to_x(velocity, map, u);
    });
    compute::log_info("State file loaded: {}", path);
}

void SolverInterface::save_mesh_to_obj(std::string_view path) const {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    const MeshData<std::vector>& mesh = *host_mesh_data;
    const SimulationData<std::vector>& sim = *host_sim_data;
    check_directory_exists(path);
    std::ofstream out{std::string(path), std::ios::out | std::ios::trunc};
    if (!out) throw std::runtime_error(fmt::format("Unable to open file: {}", path));
    out << "# Simulated Reulst\n";
    for (uint k = 0; k < mesh.num_meshes; ++k) {
        out << "o mesh_" << k << "\n";
        for (uint v = mesh.prefix_num_verts[k]; v < mesh.prefix_num_verts[k + 1]; ++v) write_vertex_line(out, sim.sa_x_frame[v]);
        for (uint f = mesh.prefix_num_faces[k]; f < mesh.prefix_num_faces[k + 1]; ++f) {
            const uint3& t = mesh.sa_faces[f];
            out << "f " << t.x + 1 << " " << t.y + 1 << " " << t.z + 1 << "\n";
        }
    }
    out.close();
    if (out.fail()) throw std::runtime_error(fmt::format("Unable to write file: {}", path));
    std::cout << "OBJ file saved: " << path << "\n";
}

void SolverInterface::load_state_from_obj_file(std::string_view path) {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    SimulationData<std::vector>& sim = *host_sim_data;
    std::ifstream in{std::string(path)};
    if (!in) throw std::runtime_error(fmt::format("Unable to open OBJ file: {}", path));
    // Vertex positions map one to one onto DOFs only without affine bodies.
    if (sim.sa_x_frame.size() != sim.sa_q_frame.size()) {
        compute::log_warning("Size of position buffer and q buffer do not match in sim data. Cannot load OBJ file.");
        throw std::runtime_error(fmt::format(
            "Cannot load OBJ file {}: the scene holds affine bodies, whose vertices do not map one to one onto DOFs.",
            path));
    }
    std::vector<float3> positions;
    std::string line;
    uint line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (!is_vertex_line(line)) continue;
        const std::optional<float3> v = parse_vertex_line(line);
        if (!v) throw std::runtime_error(fmt::format("OBJ file {}: unreadable line {}: {}", path, line_number, line));
        positions.push_back(*v);
    }
    if (positions.size() != sim.num_verts_total) {
        throw std::runtime_error(fmt::format("Loaded vertex count {} does not match the number of vertices {} in the sim data.",
                                             positions.size(), sim.num_verts_total));
    }
    sim.sa_x_frame = positions;
    sim.sa_q_frame = std::move(positions);
    compute::log_info("OBJ file loaded: {}", path);
}

}  // namespace qrl
