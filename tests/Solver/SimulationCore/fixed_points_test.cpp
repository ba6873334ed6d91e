/*
 * Tests how WorldData turns pin requests into fixed points. Region selectors choose vertices by
 * their position in the bounding box mapped onto the unit cube, FromIndices and FromFunction use a
 * caller's list or predicate, and parse_fixed_method_py maps names to methods. Each pin appends
 * its index, its stiffness and a copy of the request's animation template together, so the three
 * lists stay aligned. Rejected indices, throwing predicates and unsupported methods leave all
 * three lists empty, and range tests are strict.
 */
#include "Solver/SimulationCore/fixed_points.h"

#include "Solver/SimulationCore/world_data.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qrl::Initializer {
namespace {

// Corners of the box [lo, hi], numbered x + 2y + 4z with x, y, z in {0, 1}.
WorldData box_corners(float3 lo, float3 hi) {
    std::vector<std::array<float, 3>> p;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose hi for x, y and z; for example, i = 5 is (hi.x, lo.y, hi.z).
        p.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    }
    WorldData w;
    w.load_mesh_from_array(p, {});
    return w;
}

// Takes w by value, so each call starts from the given pins and returns only what this request
// adds, at stiffness 1.
std::vector<uint> pins(FixedPointsType method, WorldData w, float range = 0.001f) {
    MakeFixedPointsInterface request;
    request.method = method;
    request.range = range;
    w.add_fixed_point_info(request, 1.0f);
    return w.fixed_point_indices;
}

TEST(FixedPointsTest, MethodNames) {
    using T = FixedPointsType;
    // Exact names map to their method. Every other string listed here parses as All, including
    // "left", the empty string, "Top" and "LeftUp", even though a LeftUp value exists.
    const std::vector<std::pair<std::string, T>> cases = {
        {"None", T::None},          {"FromIndices", T::FromIndices}, {"FromFunction", T::FromFunction},
        {"Left", T::Left},          {"Right", T::Right},             {"Front", T::Front},
        {"Back", T::Back},          {"Up", T::Up},                   {"Down", T::Down},
        {"LeftFront", T::LeftFront}, {"LeftBack", T::LeftBack},      {"RightFront", T::RightFront},
        {"RightBack", T::RightBack}, {"All", T::All},                {"left", T::All},
        {"", T::All},               {"LeftUp", T::All},              {"FrontDown", T::All},
        {"Top", T::All},
    };
    for (const auto& [name, method] : cases) EXPECT_EQ(parse_fixed_method_py(name), method) << '"' << name << '"';
}

TEST(FixedPointsTest, RegionSelectorsOnAUnitCube) {
    using T = FixedPointsType;
    const std::vector<std::pair<T, std::vector<uint>>> cases = {
        {T::Left, {0, 2, 4, 6}},    {T::Right, {1, 3, 5, 7}},  {T::Front, {0, 1, 2, 3}},
        {T::Back, {4, 5, 6, 7}},    {T::Up, {2, 3, 6, 7}},     {T::Down, {0, 1, 4, 5}},
        {T::LeftUp, {2, 6}},        {T::LeftDown, {0, 4}},     {T::LeftFront, {4, 6}},
        {T::LeftBack, {0, 2}},      {T::RightUp, {3, 7}},      {T::RightDown, {1, 5}},
        {T::RightFront, {5, 7}},    {T::RightBack, {1, 3}},    {T::FrontUp, {2, 3}},
        {T::FrontDown, {0, 1}},     {T::BackUp, {6, 7}},       {T::BackDown, {4, 5}},
        {T::All, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    // Left is x = lo, Up is y = hi and Front is z = lo, and combined selectors intersect these
    // sides. In the Left and Right pairings, however, Front picks z = hi and Back picks z = lo.
    const WorldData unit = box_corners(float3(0), float3(1));
    // Any box maps onto the unit cube.
    const WorldData shifted = box_corners(float3(-2, 3, 5), float3(0, 7, 5.5f));
    for (const auto& [method, expected] : cases) {
        EXPECT_EQ(pins(method, unit), expected) << static_cast<uint>(method);
        EXPECT_EQ(pins(method, shifted), expected) << static_cast<uint>(method);
    }
}

TEST(FixedPointsTest, FrontAndLeftFrontSelectOppositeZSides) {
    const WorldData cube = box_corners(float3(0), float3(1));
    for (uint v : pins(FixedPointsType::Front, cube)) EXPECT_EQ(cube.mesh.positions[v][2], 0.0f);
    for (uint v : pins(FixedPointsType::LeftFront, cube)) {
        EXPECT_EQ(cube.mesh.positions[v][0], 0.0f);
        EXPECT_EQ(cube.mesh.positions[v][2], 1.0f);
    }
}

TEST(FixedPointsTest, ComparisonsAreStrict) {
    WorldData w;
    // The x extent is 1, so normalized x equals raw x: 0 and 0.0005 fall under 0.001, but 0.002
    // does not.
    w.load_mesh_from_array({{0, 0, 0}, {0.0005f, 0, 0}, {0.002f, 0, 0}, {1, 1, 1}}, {});
    EXPECT_EQ(pins(FixedPointsType::Left, w, 0.001f), (std::vector<uint>{0, 1}));
    // At range 0 the strict test fails even at the minimum, and Right fails even at the maximum.
    EXPECT_TRUE(pins(FixedPointsType::Left, w, 0.0f).empty()) << "range 0 selects not even the minimum";
    EXPECT_TRUE(pins(FixedPointsType::Right, w, 0.0f).empty());
}

TEST(FixedPointsTest, FlatSheetMapsItsFlatAxisToZero) {
    WorldData sheet;
    // Every y is 0, and the zero extent maps y to 0. So Down holds at every range tried and Up
    // never does.
    sheet.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0.5f, 0, 0.5f}}, {});
    const std::vector<uint> all = {0, 1, 2, 3, 4};
    for (float r : {1e-6f, 0.001f, 0.5f, 1.0f}) {
        EXPECT_EQ(pins(FixedPointsType::Down, sheet, r), all) << r;
        EXPECT_TRUE(pins(FixedPointsType::Up, sheet, r).empty()) << r;
    }
    // Centre vertex 4 at (0.5, 0, 0.5) lies inside no side's range. LeftFront again picks z = 1,
    // which leaves only vertex 3.
    EXPECT_EQ(pins(FixedPointsType::LeftDown, sheet, 0.001f), (std::vector<uint>{0, 3}));
    EXPECT_EQ(pins(FixedPointsType::Front, sheet, 0.001f), (std::vector<uint>{0, 1}));
    EXPECT_EQ(pins(FixedPointsType::LeftFront, sheet, 0.001f), (std::vector<uint>{3}));
}

TEST(FixedPointsTest, PinsCarryStiffnessAndTheirOwnCopyOfTheTemplate) {
    WorldData w = box_corners(float3(0), float3(1));
    MakeFixedPointsInterface request;
    request.method = FixedPointsType::Up;
    request.fixed_info.use_translate = true;
    request.fixed_info.translate = float3(0, 1, 0);
    // This vid of 99 is overwritten: each stored animation takes the vertex it pins.
    request.fixed_info.vid = 99;
    w.add_fixed_point_info(request, 250.0f);
    w.add_fixed_point_info(request, 7.0f);  // the same request twice pins twice
    // Up picks corners 2, 3, 6 and 7, and the second request appends them again with its own
    // stiffness.
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint>{2, 3, 6, 7, 2, 3, 6, 7}));
    EXPECT_EQ(w.fixed_point_stiffness, (std::vector<float>{250, 250, 250, 250, 7, 7, 7, 7}));
    ASSERT_EQ(w.fixed_point_animations.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(w.fixed_point_animations[k].vid, w.fixed_point_indices[k]);
        EXPECT_TRUE(w.fixed_point_animations[k].use_translate);
        EXPECT_EQ(w.fixed_point_animations[k].translate, float3(0, 1, 0));
    }
}

TEST(FixedPointsTest, IndicesAndPredicatesFromTheCaller) {
    WorldData w = box_corners(float3(0), float3(1));
    const std::vector<uint> list = {5, 1, 5};
    MakeFixedPointsInterface by_list;
    by_list.method = FixedPointsType::FromIndices;
    by_list.source = &list;
    w.add_fixed_point_info(by_list, 2.0f);
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint>{5, 1, 5})) << "list order, duplicates kept";

    const std::function<bool(uint)> odd = [](uint i) { return i % 2 == 1; };
    MakeFixedPointsInterface by_function;
    by_function.method = FixedPointsType::FromFunction;
    by_function.source = &odd;
    w.add_fixed_point_info(by_function, 3.0f);
    // The predicate runs over indices 0 to 7 and appends 1, 3, 5 and 7 after the list's entries.
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint>{5, 1, 5, 1, 3, 5, 7}));
    EXPECT_EQ(w.fixed_point_stiffness.size(), 7u);
    EXPECT_EQ(w.fixed_point_animations.size(), 7u);

    // Without a matching source nothing is pinned.
    MakeFixedPointsInterface no_source;
    no_source.method = FixedPointsType::FromIndices;
    w.add_fixed_point_info(no_source, 1.0f);
    no_source.source = &odd;  // a predicate is no index list
    w.add_fixed_point_info(no_source, 1.0f);
    no_source.method = FixedPointsType::FromFunction;
    no_source.source = &list;
    w.add_fixed_point_info(no_source, 1.0f);
    const std::function<bool(uint)> empty_function;
    no_source.source = &empty_function;
    w.add_fixed_point_info(no_source, 1.0f);
    // None of the four missing, mismatched or empty sources added a pin.
    EXPECT_EQ(w.fixed_point_indices.size(), 7u);
}

TEST(FixedPointsTest, OutOfRangeIndicesAreRejectedWhereTheyAreAdded) {
    WorldData w = box_corners(float3(0), float3(1));
    w.name = "cube";
    const std::vector<uint> list = {1, 8, 2};
    MakeFixedPointsInterface request;
    request.method = FixedPointsType::FromIndices;
    request.source = &list;
    try {
        // Index 8 equals the vertex count. The valid 1 before it is not pinned either.
        w.add_fixed_point_info(request, 1.0f);
        ADD_FAILURE() << "index 8 of an 8-vertex mesh must be rejected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot pin vertex 8 of mesh 'cube': it has only 8 vertices.");
    }
    EXPECT_TRUE(w.fixed_point_indices.empty()) << "nothing of a rejected list is pinned";
    EXPECT_TRUE(w.fixed_point_stiffness.empty());
    EXPECT_TRUE(w.fixed_point_animations.empty());
}

TEST(FixedPointsTest, APredicateThatThrowsLeavesNoPins) {
    WorldData w = box_corners(float3(0), float3(1));
    auto failing = [](uint i) -> bool {
        if (i == 2) throw std::runtime_error("predicate failed");
        return true;
    };
    // The predicate accepts 0 and 1 before it throws at 2, yet no pin survives.
    EXPECT_THROW(w.set_pinned_verts_from_functions(failing, 1.0f, {}), std::runtime_error);
    EXPECT_TRUE(w.fixed_point_indices.empty());
    auto failing_position = [](const float3& p) -> bool {
        if (p.x > 0.5f) throw std::runtime_error("predicate failed");
        return true;
    };
    EXPECT_THROW(w.set_pinned_verts_from_norm_position(failing_position, 1.0f, {}), std::runtime_error);
    EXPECT_TRUE(w.fixed_point_indices.empty());
    EXPECT_TRUE(w.fixed_point_animations.empty());
}

TEST(FixedPointsTest, UnsupportedMethodsAreRejected) {
    WorldData w = box_corners(float3(0), float3(1));
    // Raw values 0, 22 and 1000 each throw, with the number in the message.
    for (uint value : {0u, 22u, 1000u}) {
        MakeFixedPointsInterface request;
        request.method = static_cast<FixedPointsType>(value);
        try {
            w.add_fixed_point_info(request, 1.0f);
            ADD_FAILURE() << value;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unsupported FixedPointsType " + std::to_string(value) + " in provided fix point info.");
        }
    }
    EXPECT_EQ(parse_fixed_method_py("None"), FixedPointsType::None);
    EXPECT_TRUE(w.fixed_point_indices.empty());
}

TEST(FixedPointsTest, EmptyMeshGetsNoPins) {
    const WorldData empty;
    // An empty mesh gives no pins and no error for each selector tried.
    for (auto method : {FixedPointsType::Left, FixedPointsType::Up, FixedPointsType::All}) {
        EXPECT_TRUE(pins(method, empty).empty());
    }
}

TEST(FixedPointsTest, BoundsSpanManyBlocks) {
    // More than one block of 256 positions: the partial boxes must combine to the full box.
    std::vector<std::array<float, 3>> p;
    for (int i = 0; i < 1000; ++i) p.push_back({static_cast<float>(i), static_cast<float>(i % 7), 0.0f});
    WorldData w;
    w.load_mesh_from_array(p, {});
    // Normalized x is i / 999, so range 0.0005 admits only x = 0 for Left and x = 999 for Right.
    // Both results depend on the box built from all the blocks.
    EXPECT_EQ(pins(FixedPointsType::Left, w, 0.0005f), (std::vector<uint>{0}));
    EXPECT_EQ(pins(FixedPointsType::Right, w, 0.0005f), (std::vector<uint>{999}));
}

}  // namespace
}  // namespace qrl::Initializer
