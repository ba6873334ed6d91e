/*
 * Builds and edits the scene objects that Python scripts handle. The two factories create a named
 * Initializer::WorldData, load its mesh from NumPy arrays or from an OBJ path, and wrap it in a
 * WorldDataWrapper. The other functions edit or read an existing record. The array factory goes
 * through a fixed order: it checks the dtype kinds, converts with forcecast, checks the shapes,
 * narrows each coordinate to float and bounds-checks each triangle index. Only then does it call
 * load_mesh_from_array, so a refused input builds nothing. set_uniform_scale and
 * add_fixed_points_by_indices also leave the record untouched when they throw.
 */
#include "python/world_data_wrapper.h"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

namespace qrl::python {

namespace {

// True only for a two-dimensional array whose second axis has length 3. The first axis may be
// zero, so an empty (0, 3) array passes.
bool is_n_by_3(const py::array& a) { return a.ndim() == 2 && a.shape(1) == 3; }

/// The NumPy kind character of the array the object converts to ('f', 'i', 'u', 'c', ...);
/// 0 when it converts to none.
char array_kind(const py::object& object) {
    const py::array a = py::array::ensure(object);
    if (!a) {
        // The failed ensure leaves a Python error set. Clearing it lets the caller go on and raise
        // its own error later, instead of leaving a stale one behind.
        PyErr_Clear();
        return 0;
    }
    return a.dtype().kind();
}

std::string dtype_name(const py::object& object) {
    const py::array a = py::array::ensure(object);
    if (!a) {
        PyErr_Clear();
        return "?";
    }
    // Used only to build error messages, for example naming complex128 when a complex vertex array
    // is refused.
    return py::str(a.dtype()).cast<std::string>();
}

std::shared_ptr<Initializer::WorldData> named_world_data(const std::string& name) {
    // Each factory starts from a default record that carries only the name. The mesh is loaded
    // into it afterwards.
    auto world = std::make_shared<Initializer::WorldData>();
    world->name = name;
    return world;
}

}  // namespace

WorldDataWrapper create_world_data_from_array(const std::string& name, const py::object& vertices_arg,
                                              const py::object& triangles_arg) {
    // Converted the way the numeric casters convert (an unconvertible object is a
    // TypeError), after refusing what a conversion would silently damage: complex
    // coordinates lose their imaginary part, float indices are truncated and integers are
    // cut to 32 bits.
    const char kind_v = array_kind(vertices_arg);
    // Only complex vertices are refused here. Integer and boolean vertex arrays pass and are cast
    // to double by the conversion below.
    if (kind_v == 'c') {
        throw std::runtime_error(fmt::format("vertices must be real numbers: an array of dtype {} is not accepted",
                                             dtype_name(vertices_arg)));
    }
    // A kind of 0 means the object converts to no array. It passes this check so that the
    // conversion below raises the TypeError.
    const char kind_t = array_kind(triangles_arg);
    // The kinds f, c and b are NumPy's float, complex and boolean kinds, which a forcecast to
    // int64 would accept without complaint. Unsigned kinds are let through and range-checked per
    // index.
    if (kind_t == 'f' || kind_t == 'c' || kind_t == 'b') {
        throw std::runtime_error(fmt::format(
            "triangles must be an array of integer vertex indices: an array of dtype {} is not accepted",
            dtype_name(triangles_arg)));
    }
    const auto vertices = Float64Array::ensure(vertices_arg);
    if (!vertices) throw py::type_error("vertices must be convertible to an array of floats");
    const auto triangles = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(triangles_arg);
    if (!triangles) throw py::type_error("triangles must be convertible to an array of ints");
    // Shapes are judged after conversion, so a nested Python list counts by its array shape.
    // Vertices are checked before triangles.
    if (!is_n_by_3(vertices)) throw std::runtime_error("vertices must be a (N,3) array of floats");
    if (!is_n_by_3(triangles)) throw std::runtime_error("triangles must be a (M,3) array of ints");

    const auto v = vertices.unchecked<2>();
    const auto num_verts = static_cast<std::size_t>(v.shape(0));
    std::vector<std::array<float, 3>> positions(num_verts);
    for (std::size_t i = 0; i < num_verts; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Nearest float; a value beyond the float range becomes infinite and is refused.
            const auto x = static_cast<float>(v(i, c));
            // isfinite also refuses NaN or infinite input coordinates, not only finite doubles
            // that overflow the narrowing.
            if (!std::isfinite(x)) {
                throw std::runtime_error(
                    fmt::format("vertices must be finite single-precision values: vertex {} has {}", i, v(i, c)));
            }
            positions[i][c] = x;
        }
    }

    // An unsigned index beyond the int64 range wraps to a negative one and is refused as such.
    const auto t = triangles.unchecked<2>();
    const auto num_tris = static_cast<std::size_t>(t.shape(0));
    std::vector<std::array<uint, 3>> faces(num_tris);
    for (std::size_t f = 0; f < num_tris; ++f) {
        for (int c = 0; c < 3; ++c) {
            const std::int64_t index = t(f, c);
            // The unsigned cast keeps the value once the index is known to be non-negative. With N
            // = 4, indices 0 to 3 pass and 4 throws. With no vertices every index fails, so a
            // non-empty triangle array needs a non-empty vertex array.
            if (index < 0 || static_cast<std::uint64_t>(index) >= num_verts) {
                throw std::runtime_error(fmt::format(
                    "triangle {} has vertex index {}, outside [0, {})", f, index, num_verts));
            }
            faces[f][c] = static_cast<uint>(index);
        }
    }

    auto world = named_world_data(name);
    // Reached only when every check has passed, so a refused call never yields a half-built
    // record.
    world->load_mesh_from_array(positions, faces);
    return WorldDataWrapper(std::move(world));
}

WorldDataWrapper create_world_data_from_file_path(const std::string& name, const std::string& obj_file_path) {
    auto world = named_world_data(name);
    // No validation of its own here. Any read or parse failure is raised by load_mesh_from_path.
    world->load_mesh_from_path(obj_file_path);
    return WorldDataWrapper(std::move(world));
}

void set_uniform_scale(Initializer::WorldData& world, float s) {
    // A full copy is taken before the three steps. If apply_auto_scaling_if_needed threw without
    // it, the record would keep its auto scaling undone and the new scale set.
    Initializer::WorldData previous = world;
    try {
        world.undo_auto_scaling();
        // float3(s) sets all three axes to s, so 2 gives (2, 2, 2).
        world.scale = float3(s);
        world.apply_auto_scaling_if_needed();
    } catch (...) {
        world = std::move(previous);
        // Rethrows the original exception after the restore, so Python sees the error and an
        // unchanged object.
        throw;
    }
}

void add_fixed_points_by_method(Initializer::WorldData& world, const std::string& method, float stiffness,
                                float range) {
    using Initializer::FixedPointsType;
    const FixedPointsType parsed = Initializer::parse_fixed_method_py(method);
    // Only these three parsed values are refused. Every other value that parse_fixed_method_py
    // returns is passed on as a region.
    if (parsed == FixedPointsType::None || parsed == FixedPointsType::FromIndices ||
        parsed == FixedPointsType::FromFunction) {
        throw std::runtime_error(fmt::format(
            "Fixed-point method '{}' is not a region: use Left, Right, Front, Back, Up, Down, LeftFront, "
            "LeftBack, RightFront or RightBack (any other text pins every vertex), or add_fixed_point_by_indices.",
            method));
    }
    Initializer::MakeFixedPointsInterface request;
    request.method = parsed;
    request.range = range;
    // The request carries only the method and the range. Which vertices are pinned is decided
    // inside add_fixed_point_info.
    world.add_fixed_point_info(request, stiffness);
}

void add_fixed_points_by_indices(Initializer::WorldData& world, const Int32Array& indices, float stiffness) {
    if (indices.ndim() != 1) throw std::runtime_error("indices must be a 1-D array of ints");
    const auto ids = indices.unchecked<1>();
    const std::size_t num_verts = world.mesh.positions.size();
    // Checked before anything is appended, so a refused call pins nothing.
    for (py::ssize_t k = 0; k < ids.shape(0); ++k) {
        // Negative ids pass this check and are skipped by the second loop. With 4 vertices, [-1,
        // 3, 3] pins vertex 3 twice, while [2, 4] throws before vertex 2 is added.
        if (ids(k) >= 0 && static_cast<std::size_t>(ids(k)) >= num_verts) {
            throw std::runtime_error(fmt::format("Cannot pin vertex {} of mesh '{}': it has only {} vertices.",
                                                 ids(k), world.name, num_verts));
        }
    }
    // Pins given by index carry no scripted motion: fixed_point_animations is not extended.
    for (py::ssize_t k = 0; k < ids.shape(0); ++k) {
        if (ids(k) < 0) continue;
        // Indices and stiffness are pushed together, one entry per pin, so the two vectors keep
        // equal length.
        world.fixed_point_indices.push_back(static_cast<uint>(ids(k)));
        world.fixed_point_stiffness.push_back(stiffness);
    }
}

py::array_t<float> rest_positions_array(const Initializer::WorldData& world) {
    const std::vector<std::array<float, 3>> rest = world.get_rest_positions();
    // The output is sized from the rest positions, so an empty mesh gives a (0, 3) array.
    py::array_t<float> out({static_cast<py::ssize_t>(rest.size()), py::ssize_t{3}});
    auto o = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        for (int c = 0; c < 3; ++c) o(i, c) = rest[i][c];
    }
    return out;
}

// Components in x, y, z order.
std::vector<float> float3_list(const float3& v) { return {v.x, v.y, v.z}; }

}  // namespace qrl::python
