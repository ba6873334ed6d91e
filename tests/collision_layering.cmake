# Fails when an include breaks the layering of the collision code:
# - a file in Solver/CollisionDetector/<folder> includes Solver/CollisionDetector/<other> only
#   when <other> comes before <folder> in the list below (the stages a folder builds on);
# - Solver/Energies and the folders it builds on (Core, Utils, SimulationCore) include nothing
#   from Solver/CollisionDetector.
# Run as: cmake -DSOURCE_DIR=<repository root> -P collision_layering.cmake

# Bottom to top.
set(layers
    BroadPhase
    ContactAssembly
    NarrowPhase
    Intersections
    IcmGia
    PrpCore
    PrpDeviceKernels
    PrpHost
    PrpDeviceEvaluation
    PrpDevice
    Resolver)
set(collision_free Core Utils SimulationCore Energies)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "Pass -DSOURCE_DIR=<repository root>.")
endif()
set(collision_dir "${SOURCE_DIR}/Solver/CollisionDetector")
set(include_regex "^[ \t]*#[ \t]*include[ \t]*[\"<]Solver/CollisionDetector/")
set(violations 0)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${collision_dir}" "${collision_dir}/*.h" "${collision_dir}/*.cpp")
if(NOT files)
  message(FATAL_ERROR "No source file under ${collision_dir}.")
endif()
foreach(file IN LISTS files)
  if(NOT file MATCHES "/")
    message(SEND_ERROR "Solver/CollisionDetector/${file}: a source file outside every stage folder.")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" from "${file}")
  list(FIND layers "${from}" from_rank)
  if(from_rank EQUAL -1)
    message(SEND_ERROR "Solver/CollisionDetector/${from}: a folder missing from the layer list of ${CMAKE_CURRENT_LIST_FILE}.")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  file(STRINGS "${collision_dir}/${file}" includes REGEX "${include_regex}")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "Solver/CollisionDetector/([^/\">]+)/" matched "${line}")
    list(FIND layers "${CMAKE_MATCH_1}" to_rank)
    if(NOT matched OR to_rank EQUAL -1 OR to_rank GREATER from_rank)
      message(SEND_ERROR "Solver/CollisionDetector/${file} (${from}) includes upward or outside the stage folders: ${line}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

foreach(dir IN LISTS collision_free)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${SOURCE_DIR}/Solver/${dir}/*.h" "${SOURCE_DIR}/Solver/${dir}/*.cpp")
  foreach(path IN LISTS files)
    file(STRINGS "${path}" includes REGEX "${include_regex}")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${path}")
      message(SEND_ERROR "${shown} (below the collision code) includes it: ${line}")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) break the collision layering.")
endif()
message(STATUS "Collision layering holds.")
