#pragma once
// JSON scene loader: writes a scene file's top-level settings into the process-wide scene
// parameters and builds one scene object per entry of its "shells" array.

#include "Solver/SimulationCore/world_data.h"

#include <functional>
#include <string_view>

namespace qrl {

/// Receives every scene object the loader builds, in file order.
using SceneObjectCallback = std::function<void(const Initializer::WorldData&)>;

/// Loads the scene file at `path`: an absolute path, or a path under the resources'
/// Scenes/ folder (as given, then by its file name). Relative mesh paths are resolved in
/// the resources' InputMesh/ folder. A file that cannot be found, opened or parsed, whose
/// root is not an object, with a setting out of range, or with a shell that names no usable
/// mesh file or cannot be built, throws std::runtime_error and applies nothing: no setting
/// changes and the callback is not called. A shell the loader's rules skip (a material type
/// mismatch) only warns. Requires a live SceneParams (throws otherwise, before anything is
/// read or written).
void load_scene_json(const SceneObjectCallback& callback, std::string_view path);

}  // namespace qrl
