/*
 * Writes several meshes into one OBJ file. It first checks that the position and face lists pair
 * up and creates the parent directory if it is missing. Each mesh then becomes an object whose
 * vertices are written in order, with its faces shifted by the number of vertices written before
 * it.
 */
#include "Solver/MeshIO/obj_writer.h"

#include "Compute/log.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string>

namespace SimMesh {

bool saveToOBJ_combined(const std::vector<std::vector<std::array<float, 3>>>& positions,
                        const std::vector<std::vector<std::array<std::uint32_t, 3>>>& faces, std::string_view path) {
    if (positions.size() != faces.size()) {
        throw std::runtime_error(fmt::format("saveToOBJ_combined needs one triangle list per mesh ({} position lists, "
                                             "{} triangle lists)",
                                             positions.size(), faces.size()));
    }
    const std::filesystem::path file{std::string(path)};
    const std::filesystem::path dir = file.parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        // Both a false return and a set error code count as failure.
        if (!std::filesystem::create_directories(dir, ec) || ec) {
            throw std::runtime_error(fmt::format("Failed to create directory: {}", dir.string()));
        }
        compute::log_info("Created directory: {}", dir.string());
    }

    std::ofstream out(file, std::ios::out | std::ios::trunc);
    if (!out) throw std::runtime_error(fmt::format("Unable to open file: {}", path));

    out << "# Simulated by Quorl\n";
    // `offset` counts the vertices written so far, because OBJ numbers vertices from 1 across the
    // whole file; for example, after a first mesh of 4 vertices, index 0 of the second mesh is
    // written as 5.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        out << "o mesh_" << i << "\n";
        for (const auto& p : positions[i]) out << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
        for (const auto& f : faces[i]) {
            out << "f " << f[0] + 1 + offset << " " << f[1] + 1 + offset << " " << f[2] + 1 + offset << "\n";
        }
        offset += positions[i].size();
    }
    // Closing flushes the buffered output, so write errors show up in fail() only after this.
    out.close();
    if (out.fail()) throw std::runtime_error(fmt::format("Failed to write file: {}", path));
    compute::log_info("OBJ file saved: {}", path);
    return true;
}

}  // namespace SimMesh
