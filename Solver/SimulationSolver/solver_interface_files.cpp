// State files (every DOF's position and velocity) and OBJ files (every object's surface) of
// the persistent frame state, written and read back.
//
// State file: "o State", one "v x y z" line per DOF position, "o Velocity", one line per DOF
// velocity. Numbers carry 9 significant digits, which restores every float exactly. A file
// is read completely before anything is applied, so a refused file changes nothing.
//
// Contour submeshes: one intersection contour's two sides, each the part of its object
// around the contour, as one OBJ file (export_contour_submeshes), written to a temporary file
// renamed over the target.

#include "Solver/SimulationSolver/solver_interface.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/q_to_x.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/replace_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qrl {

namespace {

// Strips only spaces and tabs; a trailing '\r' is left for parse_vertex_line to accept as a
// separator.
std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A vertex line is "v" followed by blanks and three finite numbers (anything after the third
// number is ignored, as OBJ's optional w). Lines "vt", "vn", ... are not vertex lines.
bool is_vertex_line(std::string_view line) {
    // Only the tag is checked here; the numbers are validated by parse_vertex_line, which expects
    // a line that passed this test.
    return line.size() >= 2 && line[0] == 'v' && (line[1] == ' ' || line[1] == '\t');
}

// Skips the 'v', then for each of the three numbers: strips blanks, reads the number, requires it
// to be finite, and requires it to end at a blank, '\r' or the end of the line. For example, "v 1
// 2.5x 3" fails at the 'x' and yields nullopt, while "v 1 2 3 1\r" yields (1, 2, 3).
std::optional<float3> parse_vertex_line(std::string_view line) {
    std::string_view rest = line.substr(1);
    float values[3];
    for (float& value : values) {
        rest = trim_left(rest);
        // std::from_chars does not skip leading whitespace, so trim_left must run first. It does
        // not accept a leading '+' and ignores the locale. It does parse "inf" and "nan", which
        // the isfinite test then refuses.
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        // Without this test, "1.5abc" would be read as 1.5. The '\r' case admits files written
        // with CRLF line endings.
        if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '\r') return std::nullopt;
    }
    return float3(values[0], values[1], values[2]);
}

// "v x y z" lines into a text buffer: with 9 significant digits (state files), or with the
// six of the default stream formatting (OBJ results); both as printf's %g.
void append_vertex_line(fmt::memory_buffer& out, const float3& v) {
    fmt::format_to(std::back_inserter(out), "v {:.9g} {:.9g} {:.9g}\n", v.x, v.y, v.z);
}
void append_obj_vertex_line(fmt::memory_buffer& out, const float3& v) {
    // The default %g keeps six significant digits, so OBJ output can lose precision: 1.23456789 is
    // written as 1.23457.
    fmt::format_to(std::back_inserter(out), "v {:g} {:g} {:g}\n", v.x, v.y, v.z);
}

// Appends line(buffer, i) for every i in [0, count), formatted in parallel in chunks of lines
// and joined in order.
template <typename LineFn>
void append_lines(fmt::memory_buffer& out, uint count, LineFn&& line) {
    // The callback runs concurrently for different chunks, so it must only read shared data and
    // write into the buffer it is given.
    constexpr uint lines_per_chunk = 4096;
    // Ceiling division. count 10000 gives 3 chunks of 4096, 4096 and 1808 lines; count 0 gives no
    // chunks and appends nothing.
    const uint chunks = (count + lines_per_chunk - 1) / lines_per_chunk;
    std::vector<fmt::memory_buffer> parts(chunks);
    CpuParallel::parallel_for(
        0, chunks,
        [&](uint c) {
            const uint last = std::min(count, (c + 1) * lines_per_chunk);
            // Chunk c owns parts[c] alone, so the workers never write to the same buffer.
            for (uint i = c * lines_per_chunk; i < last; ++i) line(parts[c], i);
        },
        1);
    // Joining sequentially restores index order, whatever order the workers finished in.
    for (const fmt::memory_buffer& part : parts) out.append(part.data(), part.data() + part.size());
}

// Writes the whole text at once; throws when the file cannot be opened or written.
void write_text_file(std::string_view path, const fmt::memory_buffer& text) {
    // Binary mode keeps '\n' from being translated on platforms that would otherwise write CRLF;
    // trunc discards any previous contents.
    std::ofstream out{std::string(path), std::ios::out | std::ios::trunc | std::ios::binary};
    if (!out) throw std::runtime_error(fmt::format("Unable to open file: {}", path));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // close() flushes, so a failed write or a failed flush both show up in fail() only after it.
    if (out.fail()) throw std::runtime_error(fmt::format("Unable to write file: {}", path));
}

}  // namespace

// Creates the parent directory of a file path when it is missing. A bare file name such as
// "out.txt" has an empty parent and needs nothing. An error from status() leaves the status as
// not-found, so creation is attempted. A creation failure is printed rather than thrown, so the
// caller's later open is what fails.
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
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "o State\n");
    // Writes DOF positions (sa_q_frame), num_dof lines, not vertex positions. With affine bodies
    // these two counts differ.
    append_lines(text, sim.num_dof, [&](fmt::memory_buffer& b, uint d) { append_vertex_line(b, sim.sa_q_frame[d]); });
    fmt::format_to(std::back_inserter(text), "o Velocity\n");
    append_lines(text, sim.num_dof, [&](fmt::memory_buffer& b, uint d) { append_vertex_line(b, sim.sa_v_frame[d]); });
    // The whole text is built before the directory is checked and the file opened, so the file is
    // touched only once.
    check_directory_exists(path);
    write_text_file(path, text);
    compute::log_info("State file saved: {}", path);
}

void SolverInterface::load_state_from_state_file(std::string_view path) {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    SimulationData<std::vector>& sim = *host_sim_data;
    std::ifstream in{std::string(path)};
    if (!in) throw std::runtime_error(fmt::format("Unable to open state file: {}", path));

    const uint n = sim.num_dof;
    // Staging buffers: sim is left untouched until every check has passed. The zero fill is what
    // gives zero velocities when the Velocity section is absent.
    std::vector<float3> position(n, float3(0.0f)), velocity(n, float3(0.0f));
    enum class Section { none, state, velocity };
    Section section = Section::none;
    // Both arrays are indexed by the Section value; slot 0 (none) is never checked.
    uint count[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    std::string line;
    uint line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        const std::string_view text(line);
        if (text.empty()) continue;
        // Headers are matched by prefix, so any trailing text on the header line is ignored.
        if (text.starts_with("o State")) {
            section = Section::state;
        } else if (text.starts_with("o Velocity")) {
            section = Section::velocity;
        } else if (section == Section::none || text.front() != 'v') {
            continue;
        } else {
            const int s = static_cast<int>(section);
            // The overflow test comes before parsing. With n = 2, a third 'v' line in the State
            // section throws whether or not it is readable.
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
            // A line that starts with 'v' but is not a vertex line (for example "vt ...") is
            // refused here rather than skipped, unlike in the OBJ loader.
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
    // Example: n = 3 with two position lines throws "lists 2 positions, the scene has 3 DOFs".
    if (!seen[st] || count[st] != n) {
        throw std::runtime_error(
            fmt::format("State file {} lists {} positions, the scene has {} DOFs.", path, count[st], n));
    }
    if (seen[ve] && count[ve] != n) {
        throw std::runtime_error(
            fmt::format("State file {} lists {} velocities, the scene has {} DOFs.", path, count[ve], n));
    }

    // position is copied, not moved, because the vertex rebuild below still reads it.
    sim.sa_q_frame = position;
    sim.sa_v_frame = velocity;
    // Vertex positions and velocities are rebuilt from the DOFs through each vertex's DOF map and
    // scaled model coordinates, so the vertex and DOF views agree.
    CpuParallel::parallel_for(0, sim.num_verts_total, [&](uint v) {
        const VertexToDofMap map = sim.sa_vert_to_dof[v];
        const float3& u = sim.sa_scaled_model_x[v];
        sim.sa_x_frame[v] = q_to_x(position, map, u);
        sim.sa_vert_v_frame[v] = q_to_x(velocity, map, u);
    });
    checked_use_floor = false;  // the next frame checks the loaded positions against the floor
    compute::log_info("State file loaded: {}", path);
}

void SolverInterface::save_mesh_to_obj(std::string_view path) const {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    const MeshData<std::vector>& mesh = *host_mesh_data;
    const SimulationData<std::vector>& sim = *host_sim_data;
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    // One OBJ file for all objects, one "o mesh_k" group per object, in sorted order.
    fmt::format_to(out, "# Simulated Reulst\n");
    for (uint k = 0; k < mesh.num_meshes; ++k) {
        fmt::format_to(out, "o mesh_{}\n", k);
        const uint v0 = mesh.prefix_num_verts[k], f0 = mesh.prefix_num_faces[k];
        // prefix_num_verts and prefix_num_faces hold num_meshes + 1 entries; entry k + 1 minus
        // entry k is object k's count.
        append_lines(text, mesh.prefix_num_verts[k + 1] - v0,
                     [&](fmt::memory_buffer& b, uint i) { append_obj_vertex_line(b, sim.sa_x_frame[v0 + i]); });
        append_lines(text, mesh.prefix_num_faces[k + 1] - f0, [&](fmt::memory_buffer& b, uint i) {
            const uint3& t = mesh.sa_faces[f0 + i];
            // sa_faces hold global vertex ids, and the vertices are written in global order across
            // all groups. Global id + 1 is therefore the OBJ file's 1-based vertex index; for
            // example, global vertex 0 is "1".
            fmt::format_to(std::back_inserter(b), "f {} {} {}\n", t.x + 1, t.y + 1, t.z + 1);
        });
    }
    check_directory_exists(path);
    write_text_file(path, text);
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
        // Every non-vertex line ("f", "o", "vt", comments) is skipped, so this loader reads OBJ
        // files written by save_mesh_to_obj as well as by other tools.
        if (!is_vertex_line(line)) continue;
        const std::optional<float3> v = parse_vertex_line(line);
        if (!v) throw std::runtime_error(fmt::format("OBJ file {}: unreadable line {}: {}", path, line_number, line));
        positions.push_back(*v);
    }
    // The count must equal num_verts_total exactly; a refused file leaves sim unchanged.
    if (positions.size() != sim.num_verts_total) {
        throw std::runtime_error(fmt::format("Loaded vertex count {} does not match the number of vertices {} in the sim data.",
                                             positions.size(), sim.num_verts_total));
    }
    // Copy first, then move: reversing these two lines would assign an emptied vector to
    // sa_x_frame. Velocities are not changed.
    sim.sa_x_frame = positions;
    sim.sa_q_frame = std::move(positions);
    checked_use_floor = false;  // the next frame checks the loaded positions against the floor
    compute::log_info("OBJ file loaded: {}", path);
}

}  // namespace qrl

namespace qrl {

namespace {

/// One side of an exported contour: its object (sorted index), the object's registration
/// id, and its submesh vertices and triangles (global ids, ascending).
struct ContourSide {
    // -1 means no pair has claimed this side yet; an unclaimed side is refused after the pair
    // loop.
    int object = -1;
    uint registration_id = 0;
    std::vector<uint> vertices;
    std::vector<uint> faces;
};

/// The vertices of `seeds` grown by `rings` rings along the mesh edges, inside [begin, end).
std::vector<uint> grow_vertex_rings(const MeshData<std::vector>& mesh, const std::vector<uint>& seeds, uint rings,
                                    uint begin, uint end) {
    // The map gives each reached vertex its ring distance and doubles as the visited set, so each
    // vertex is enqueued at most once after the seeds.
    std::unordered_map<uint, uint> level;
    std::deque<uint> queue;
    for (const uint v : seeds) {
        level.emplace(v, 0u);
        queue.push_back(v);
    }
    while (!queue.empty()) {
        const uint v = queue.front();
        queue.pop_front();
        const uint l = level.at(v);
        // Vertices at distance rings are kept but not expanded. rings = 0 returns the seeds alone;
        // rings = 1 adds their edge neighbours within [begin, end).
        if (l >= rings) continue;
        for (const uint e : csr_row(mesh.vert_adj_edges_csr, v)) {
            for (const uint w : {mesh.sa_edges[e].x, mesh.sa_edges[e].y}) {
                // The range test keeps growth inside one object's vertex block, even where edges
                // lead elsewhere.
                if (w == v || w < begin || w >= end || level.contains(w)) continue;
                level.emplace(w, l + 1);
                queue.push_back(w);
            }
        }
    }
    std::vector<uint> out;
    out.reserve(level.size());
    for (const auto& [v, l] : level) out.push_back(v);
    // Sorted so callers can use binary_search and lower_bound on the result.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<std::string> SolverInterface::export_contour_submeshes(std::string_view output_dir, uint contour_index,
                                                                   uint ring_count) const {
    // A function-local empty list lets the reference bind when there is no untangling data; the
    // empty check below then throws.
    static const std::vector<std::vector<uint>> no_contours;
    const std::vector<std::vector<uint>>& contours =
        host_untangling_data != nullptr ? host_untangling_data->intersection_contours : no_contours;
    if (contours.empty()) {
        throw std::runtime_error(
            "No intersection contours available. Run collision detection or a simulation step first.");
    }
    if (contour_index >= contours.size()) {
        throw std::runtime_error(
            fmt::format("Contour index {} is out of range [0, {}).", contour_index, contours.size()));
    }
    const std::vector<uint>& contour = contours[contour_index];
    if (contour.empty()) throw std::runtime_error(fmt::format("Contour {} is empty.", contour_index));
    // host_untangling_data is non-null here, because a non-empty contour list can only come from
    // it.
    const std::vector<uint>& pair_side = host_untangling_data->ef_pair_mesh_index;
    const std::vector<CollisionPair::EfPair>& pairs = host_collision_data->narrow_phase_list_ef;
    if (pair_side.size() < pairs.size()) {
        throw std::runtime_error("Contour export requires ef_pair_mesh_index to be populated on host.");
    }
    const MeshData<std::vector>& mesh = *host_mesh_data;

    std::array<ContourSide, 2> sides;
    // Each side must belong to a single object: the first claim fixes it, and a later vertex from
    // another object throws.
    const auto claim = [&](uint side, uint vertex, const char* kind) {
        const int object = static_cast<int>(mesh.sa_vert_mesh_index[vertex]);
        if (sides[side].object >= 0 && sides[side].object != object) {
            throw std::runtime_error(fmt::format("Contour {} mixes multiple {} objects on side {}: {} vs {}.",
                                                 contour_index, kind, side, sides[side].object, object));
        }
        sides[side].object = object;
    };
    for (const uint t : contour) {
        if (t >= pairs.size() || t >= pair_side.size()) {
            throw std::runtime_error(fmt::format("Contour {} references invalid pair index {}.", contour_index, t));
        }
        const uint s = pair_side[t];
        if (s > 1) {
            throw std::runtime_error(fmt::format("Contour {} pair {} has invalid side index {}.", contour_index, t, s));
        }
        uint v[5];
        // The top bit of each stored index is cleared before it is used as a vertex id.
        for (int k = 0; k < 5; ++k) v[k] = pairs[t].indices[k] & 0x7fffffffu;
        // ef_pair_mesh_index gives the side of the pair's edge (entries 0–1); the triangle
        // (entries 2–4) goes to the other side. For example, s = 1 puts the edge on side 1 and the
        // triangle on side 0. Only the first vertex of each is claimed.
        claim(s, v[0], "edge");
        claim(1 - s, v[2], "face");
        sides[s].vertices.insert(sides[s].vertices.end(), {v[0], v[1]});
        sides[1 - s].vertices.insert(sides[1 - s].vertices.end(), {v[2], v[3], v[4]});
    }

    for (uint s = 0; s < 2; ++s) {
        ContourSide& side = sides[s];
        if (side.object < 0) {
            throw std::runtime_error(fmt::format("Contour {} side {} does not resolve to a mesh.", contour_index, s));
        }
        std::sort(side.vertices.begin(), side.vertices.end());
        // Sort plus unique removes the many repeats from pairs that share vertices.
        side.vertices.erase(std::unique(side.vertices.begin(), side.vertices.end()), side.vertices.end());
        const uint k = static_cast<uint>(side.object);
        side.registration_id = query_registration_id_from_sorted_index(k);
        const uint v_begin = mesh.prefix_num_verts[k], v_end = mesh.prefix_num_verts[k + 1];
        const uint f_begin = mesh.prefix_num_faces[k], f_end = mesh.prefix_num_faces[k + 1];
        std::vector<uint> seeds;
        // Collected vertices outside the claimed object's block are dropped here, so they do not
        // seed the growth.
        for (const uint v : side.vertices) {
            if (v >= v_begin && v < v_end) seeds.push_back(v);
        }
        side.vertices = grow_vertex_rings(mesh, seeds, ring_count, v_begin, v_end);
        // A face touches several submesh vertices; this set keeps each face from being tested and
        // pushed more than once.
        std::unordered_set<uint> looked_at;
        for (const uint v : side.vertices) {
            for (const uint f : csr_row(mesh.vert_adj_faces_csr, v)) {
                if (f < f_begin || f >= f_end || !looked_at.insert(f).second) continue;
                const uint3& t = mesh.sa_faces[f];
                const auto in_submesh = [&](uint w) {
                    return std::binary_search(side.vertices.begin(), side.vertices.end(), w);
                };
                // A face is kept only if all three corners lie in the grown set, so faces crossing
                // the outer ring are left out.
                if (in_submesh(t.x) && in_submesh(t.y) && in_submesh(t.z)) side.faces.push_back(f);
            }
        }
        std::sort(side.faces.begin(), side.faces.end());
    }

    // An empty output_dir becomes ".", giving "./export_contour_<c>_ring_<r>.obj".
    const std::string path = fmt::format("{}/export_contour_{}_ring_{}.obj",
                                         output_dir.empty() ? std::string_view(".") : output_dir, contour_index,
                                         ring_count);
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "# contour submesh export\no contour_{}_ring_{}\n", contour_index, ring_count);
    const std::vector<float3>& x = host_sim_data->sa_x_frame;
    // OBJ indices count across the whole file, so side 1's indices continue after side 0's
    // vertices. If side 0 has 5 vertices, side 1's first vertex is index 6.
    uint offset = 0;
    for (uint s = 0; s < 2; ++s) {
        const ContourSide& side = sides[s];
        fmt::format_to(out, "# side {}, mesh {}\n", s, side.registration_id);
        for (const uint v : side.vertices) append_obj_vertex_line(text, x[v]);
        const auto file_index = [&](uint v) {
            const auto it = std::lower_bound(side.vertices.begin(), side.vertices.end(), v);
            return offset + static_cast<uint>(it - side.vertices.begin()) + 1;
        };
        for (const uint f : side.faces) {
            const uint3& t = mesh.sa_faces[f];
            fmt::format_to(out, "f {} {} {}\n", file_index(t.x), file_index(t.y), file_index(t.z));
        }
        offset += static_cast<uint>(side.vertices.size());
    }
    check_directory_exists(path);
    // The file name is ours, not the caller's: a link that happens to carry it is replaced,
    // never written through.
    try {
        write_file_replacing(path, std::string_view(text.data(), text.size()));
    } catch (const FileReplaceError& e) {
        // e.opened separates a failure to create the file from a failure while writing it, and
        // each becomes its own message.
        if (!e.opened) throw std::runtime_error(fmt::format("Unable to open file: {}", path));
        throw std::runtime_error(fmt::format("Unable to write file: {} ({})", path, e.what()));
    }
    // A single path is returned, that of the one file written.
    return {path};
}

}  // namespace qrl
