/*
 * Tests the two tetrahedral mesh readers, one for a plain text format and one for VTK, through a
 * single table of cases; both readers share one function-pointer signature. Each case records
 * whether the read succeeds, how many positions and tetrahedra end up in the output, and the exact
 * standard error text. The readers append to the given vectors, and a failed read can leave
 * whatever was read before the error in place.
 */
#include "Solver/MeshIO/tet_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SimMesh {
namespace {

using Positions = std::vector<std::array<float, 3>>;
using Tets = std::vector<std::array<std::uint32_t, 4>>;
using Reader = bool (*)(std::string_view, Positions&, Tets&);

// Same path helper as in the mesh reader test; an empty name gives the data directory.
std::string fixture(const char* name) { return std::string(QRL_TEST_DATA_DIR "/Solver/MeshIO/data/") + name; }

// One row of the reader table. The positions and tets fields are the counts expected after the
// call, whether it succeeds or fails.
struct ReaderCase {
    const char* label;
    Reader reader;
    std::string path;
    bool ok;
    std::size_t positions, tets;
    std::string err;  // exactly what standard error receives
};

TEST(TetReaderTest, TextAndVtkFixtures) {
    const std::string missing = fixture("no_such.tet");
    // Failure rows show partial results: the bad text vertex line leaves 1 position, the short
    // tetrahedron line leaves 4 positions and no tetrahedron, and the VTK triangle cell keeps the
    // first tetrahedron while reporting cell 1. Messages differ between the readers, including a
    // colon in the VTK open error and no newline in the empty-mesh message.
    const std::vector<ReaderCase> cases = {
        {"text: one tetrahedron", read_tet_file_t, fixture("one_tet.txt"), true, 4, 1, ""},
        {"text: vertices only", read_tet_file_t, fixture("two_vertices.txt"), true, 2, 0, ""},
        {"text: bad vertex line", read_tet_file_t, fixture("bad_vertex.txt"), false, 1, 0,
         "Error reading vertex data from file " + fixture("bad_vertex.txt") + "\n"},
        {"text: short tet line", read_tet_file_t, fixture("bad_tet.txt"), false, 4, 0,
         "Error reading tetrahedron data from file " + fixture("bad_tet.txt") + "\n"},
        {"text: missing file", read_tet_file_t, missing, false, 0, 0, "Error opening file " + missing + "\n"},
        {"text: directory", read_tet_file_t, fixture(""), false, 0, 0, "Error opening file " + fixture("") + "\n"},
        {"vtk: two tetrahedra", read_tet_file_vtk, fixture("two_tets.vtk"), true, 5, 2, ""},
        {"vtk: triangle cell", read_tet_file_vtk, fixture("bad_cell.vtk"), false, 4, 1,
         "Invalid number of points in cell 1\n"},
        {"vtk: too few coordinates", read_tet_file_vtk, fixture("short_points.vtk"), false, 2, 0,
         "Error reading vertex coordinates from file " + fixture("short_points.vtk") + "\n"},
        {"vtk: no cells", read_tet_file_vtk, fixture("no_cells.vtk"), false, 2, 0,
         "Input Tetrahedral Mesh is Empty!!!"},
        {"vtk: missing file", read_tet_file_vtk, missing, false, 0, 0, "Error opening file: " + missing + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Positions positions;
        Tets tets;
        // Capture surrounds only the reader call, so err holds exactly its output.
        testing::internal::CaptureStderr();
        const bool ok = c.reader(c.path, positions, tets);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(positions.size(), c.positions);
        EXPECT_EQ(tets.size(), c.tets);
        EXPECT_EQ(err, c.err);
    }
}

TEST(TetReaderTest, ValuesAreReadInOrderAndAppended) {
    // The entry already present stays first, showing the reader appends rather than replaces.
    Positions positions{{9, 9, 9}};
    Tets tets;
    ASSERT_TRUE(read_tet_file_t(fixture("one_tet.txt"), positions, tets));
    EXPECT_EQ(positions, (Positions{{9, 9, 9}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(tets, (Tets{{0, 1, 2, 3}}));

    positions.clear();
    tets.clear();
    ASSERT_TRUE(read_tet_file_vtk(fixture("two_tets.vtk"), positions, tets));
    EXPECT_EQ(positions, (Positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}));
    // Tetrahedron indices are zero-based and kept in file order, including the vertex order within
    // each cell.
    EXPECT_EQ(tets, (Tets{{0, 1, 2, 3}, {4, 1, 3, 2}}));
}

}  // namespace
}  // namespace SimMesh
