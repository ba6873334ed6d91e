/*
 * Reads tetrahedral meshes from two text formats, appending to the caller's lists. Both readers
 * open the path through a helper that rejects directories. They then read line by line, with a
 * fresh string stream per line whose first token picks the record kind. The VTK reader reads block
 * data straight from the file stream after a block header, so that data may span lines.
 */
#include "Solver/MeshIO/tet_reader.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace SimMesh {

namespace {
// A directory opens as an empty stream on some platforms; it is never a mesh file.
bool open_mesh_file(std::string_view path, std::ifstream& in) {
    std::error_code ec;
    // The error_code overload keeps a failed status query from throwing; on error is_directory
    // yields false and the open below decides.
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) return false;
    in.open(std::string(path));
    return static_cast<bool>(in);
}
}  // namespace

bool read_tet_file_t(std::string_view path, std::vector<std::array<float, 3>>& positions,
                     std::vector<std::array<std::uint32_t, 4>>& tets) {
    std::ifstream in;
    if (!open_mesh_file(path, in)) {
        std::cerr << "Error opening file " << path << "\n";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string token;
        // Blank or whitespace-only lines give no token and are skipped.
        if (!(fields >> token)) continue;
        if (token == "Vertex") {
            long long id = 0;
            std::array<float, 3> p{};
            // The id is parsed only to consume the field. A short or non-numeric line aborts the
            // read, and entries already appended stay in the outputs.
            if (!(fields >> id >> p[0] >> p[1] >> p[2])) {
                std::cerr << "Error reading vertex data from file " << path << "\n";
                return false;
            }
            positions.push_back(p);
        } else if (token == "Tet") {
            long long id = 0;
            std::array<std::uint32_t, 4> t{};
            if (!(fields >> id >> t[0] >> t[1] >> t[2] >> t[3])) {
                std::cerr << "Error reading tetrahedron data from file " << path << "\n";
                return false;
            }
            tets.push_back(t);
        }
    }
    return true;
}

bool read_tet_file_vtk(std::string_view path, std::vector<std::array<float, 3>>& positions,
                       std::vector<std::array<std::uint32_t, 4>>& tets) {
    std::ifstream in;
    if (!open_mesh_file(path, in)) {
        std::cerr << "Error opening file: " << path << "\n";
        return false;
    }
    std::size_t points_read = 0;
    std::size_t tets_read = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string token;
        if (!(fields >> token)) continue;
        if (token == "POINTS") {
            std::size_t n = 0;
            if (!(fields >> n)) {
                std::cerr << "Error reading vertex coordinates from file " << path << "\n";
                return false;
            }
            // The coordinates follow in any line layout.
            for (std::size_t i = 0; i < n; ++i) {
                std::array<float, 3> p{};
                // Reading from `in` rather than `fields` pulls numbers across line breaks; the
                // next getline then reads whatever remains of the line holding the last
                // coordinate.
                if (!(in >> p[0] >> p[1] >> p[2])) {
                    std::cerr << "Error reading vertex coordinates from file " << path << "\n";
                    return false;
                }
                positions.push_back(p);
                ++points_read;
            }
        } else if (token == "CELLS") {
            std::size_t m = 0;
            std::size_t size = 0;
            // size, the total word count of the block, is read but not checked against the cells.
            if (!(fields >> m >> size)) {
                std::cerr << "Error reading cell data from file " << path << "\n";
                return false;
            }
            for (std::size_t i = 0; i < m; ++i) {
                std::uint32_t k = 0;
                if (!(in >> k)) {
                    std::cerr << "Error reading cell data from file " << path << "\n";
                    return false;
                }
                // Only cells with k = 4 points are accepted; a triangle cell (k = 3) fails the
                // whole read.
                if (k != 4) {
                    std::cerr << "Invalid number of points in cell " << i << "\n";
                    return false;
                }
                std::array<std::uint32_t, 4> t{};
                if (!(in >> t[0] >> t[1] >> t[2] >> t[3])) {
                    std::cerr << "Error reading cell data from file " << path << "\n";
                    return false;
                }
                tets.push_back(t);
                ++tets_read;
            }
        } else if (token == "CELL_TYPES") {
            // Stopping at CELL_TYPES skips the type list and every section after it.
            break;
        }
    }
    in.close();
    // These counts cover only this call's entries, so outputs that were nonempty on entry do not
    // hide an empty file.
    if (points_read == 0 || tets_read == 0) {
        std::cerr << "Input Tetrahedral Mesh is Empty!!!";
        return false;
    }
    return true;
}

}  // namespace SimMesh
