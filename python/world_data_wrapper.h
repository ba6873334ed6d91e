#pragma once
// The Python handles on scene objects: WorldDataWrapper owns an object a script is building,
// ConstWorldDataWrapper is a read-only view of an object registered with a solver. The
// operations behind their methods, and the two factories, are plain functions here so that
// the solver class and the tests reach the same code.

#include "Solver/SimulationCore/world_data.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qrl::python {

namespace py = pybind11;

/// Arrays as the module accepts them: anything NumPy converts, made C-contiguous and cast to
/// the element type. Only dimensions and shape are checked by the methods themselves.
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Int32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

/// Python `WorldData`: shared ownership of one scene object that is not yet registered.
/// Registration copies the record, so changes after it do not reach the solver.
class WorldDataWrapper {
public:
    explicit WorldDataWrapper(std::shared_ptr<Initializer::WorldData> data) : data_(std::move(data)) {}
    Initializer::WorldData& record() { return *data_; }
    const Initializer::WorldData& record() const { return *data_; }

private:
    std::shared_ptr<Initializer::WorldData> data_;
};

/// Python `ConstWorldData`: a registered object as the solver holds it. It keeps its own
/// copy of the record, so it stays valid when the solver's list grows or the solver goes.
class ConstWorldDataWrapper {
public:
    explicit ConstWorldDataWrapper(const Initializer::WorldData& registered)
        : data_(std::make_shared<const Initializer::WorldData>(registered)) {}
    const Initializer::WorldData& record() const { return *data_; }

private:
    std::shared_ptr<const Initializer::WorldData> data_;
};

// ---- factories (methods of the solver class) ----

/// A new object named `name` with the mesh given by an (N, 3) vertex array and an (M, 3)
/// triangle array (anything NumPy converts). Throws std::runtime_error for complex vertices,
/// non-integer triangles, a wrong shape (vertices checked first), a non-finite vertex
/// coordinate, or a triangle index outside [0, N) (checked on the full 64-bit value);
/// pybind11's TypeError for an object that converts to no numeric array.
WorldDataWrapper create_world_data_from_array(const std::string& name, const py::object& vertices,
                                              const py::object& triangles);
/// A new object named `name` with the mesh of the OBJ file at `obj_file_path`. Throws
/// std::runtime_error when the file cannot be read or parsed.
WorldDataWrapper create_world_data_from_file_path(const std::string& name, const std::string& obj_file_path);

// ---- operations behind the WorldData methods ----

/// Sets the uniform scale; auto scaling is undone before and re-applied after. A scale that
/// cannot be applied leaves the object as it was.
void set_uniform_scale(Initializer::WorldData& world, float s);
/// Pins the vertices of a named region ("Left", "Up", ...; any unknown text selects every
/// vertex). The names that need a caller's index list or predicate ("FromIndices",
/// "FromFunction") and "None" are refused with std::runtime_error.
void add_fixed_points_by_method(Initializer::WorldData& world, const std::string& method, float stiffness,
                                float range);
/// Pins the listed vertices in array order: negative entries are skipped, duplicates kept.
/// Throws std::runtime_error, pinning nothing, for an array that is not 1-D or an index not
/// below the vertex count.
void add_fixed_points_by_indices(Initializer::WorldData& world, const Int32Array& indices, float stiffness);

/// The rest positions after the object transform, as a new (N, 3) float32 array.
py::array_t<float> rest_positions_array(const Initializer::WorldData& world);
/// A float3 as a new list of three floats.
std::vector<float> float3_list(const float3& v);

}  // namespace qrl::python
