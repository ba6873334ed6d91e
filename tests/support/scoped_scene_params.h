#pragma once
// A scene record published as the process-wide SceneParams for as long as the object lives,
// for tests of operations that read or write it through get_scene_params.

#include "Solver/SimulationCore/scene_params.h"

#include <memory>

namespace qrl::test {

struct ScopedSceneParams {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    ScopedSceneParams() { set_scene_params_ptr(params); }
    SceneParams& operator*() { return *params; }
    SceneParams* operator->() { return params.get(); }
};

}  // namespace qrl::test
