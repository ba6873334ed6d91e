/*
 * Provides printable contour-type names, maps each UntanglingExtent to an element count, and sizes
 * the host and device untangling records from the scene's vertex, face and edge counts. It also
 * clears the host results of an untangling pass. Both init functions walk the same member list, so
 * a member's host size and device size always agree for equal counts.
 */
#include "Solver/SimulationCore/untangling_data.h"

#include <algorithm>

namespace qrl {

// Padding to six characters keeps the columns of the count log aligned. Undefined and any unlisted
// value fall out of the switch and reach the final return.
std::string_view contour_type_display_string(ContourType type) {
    switch (type) {
        case ContourType::Closed: return "Closed";
        case ContourType::Eight: return "Eight ";
        case ContourType::LL: return "LL    ";
        case ContourType::BLI: return "BLI   ";
        case ContourType::Cross: return "Cross ";
        case ContourType::BIBI: return "BIBI  ";
        case ContourType::BBII: return "BBII  ";
        case ContourType::Undefined: break;
    }
    return "Undifined";
}

// Inputs are widened to size_t before any multiplication. Example with a=10, b=12, c=30: g=60,
// tasks_x4=240, max_count=30, elements_rounded rounds 52 up to 256, and edges_x4_rounded rounds
// 120 up to 256. With c=0, g is still 2.
std::size_t untangling_extent_size(UntanglingExtent extent, uint num_verts, uint num_faces, uint num_edges) {
    const std::size_t a = num_verts;
    const std::size_t b = num_faces;
    const std::size_t c = num_edges;
    const std::size_t g = std::max<std::size_t>(2, 2 * c);
    const auto round_up_256 = [](std::size_t n) { return (n + 255) / 256 * 256; };
    std::size_t n = 1;
    switch (extent) {
        case UntanglingExtent::one: n = 1; break;
        case UntanglingExtent::hundred: n = 100; break;
        case UntanglingExtent::verts: n = a; break;
        case UntanglingExtent::faces: n = b; break;
        case UntanglingExtent::edges: n = c; break;
        case UntanglingExtent::edges_x4: n = 4 * c; break;
        case UntanglingExtent::edges_x5: n = 5 * c; break;
        case UntanglingExtent::verts_region_csr: n = 2 * a + 1; break;
        case UntanglingExtent::faces_region_csr: n = 2 * b + 1; break;
        case UntanglingExtent::edges_region_csr: n = 2 * c + 1; break;
        case UntanglingExtent::max_count: n = std::max({std::size_t{2}, a, b, c}); break;
        case UntanglingExtent::tasks: n = g; break;
        case UntanglingExtent::tasks_x4: n = 4 * g; break;
        case UntanglingExtent::tasks_plus_one: n = g + 1; break;
        case UntanglingExtent::elements_rounded: n = round_up_256(a + b + c); break;
        case UntanglingExtent::edges_x4_rounded: n = round_up_256(4 * c); break;
    }
    // A scene without faces or edges would give empty members; device buffers need one
    // element, and nothing is ever dispatched over them in such a scene.
    return std::max<std::size_t>(n, 1);
}

// assign drops the old contents and fills with value-initialised T, which is zero for the numeric
// and vector types used.
void init_untangling_data(HostUntanglingData& host, uint num_verts, uint num_faces, uint num_edges) {
    for_each_untangling_data_member(
        [&](const char*, UntanglingExtent extent, auto& member) {
            using T = typename std::decay_t<decltype(member)>::value_type;
            member.assign(untangling_extent_size(extent, num_verts, num_faces, num_edges), T{});
        },
        host);
}

// The element type comes from the buffer's data pointer; assigning replaces the held buffer.
void init_untangling_buffers(DeviceUntanglingData& device_record, const compute::Device& device, uint num_verts,
                             uint num_faces, uint num_edges) {
    for_each_untangling_data_member(
        [&](const char*, UntanglingExtent extent, auto& buffer) {
            using T = std::decay_t<decltype(*buffer.data())>;
            buffer = device.create_buffer<T>(untangling_extent_size(extent, num_verts, num_faces, num_edges));
        },
        device_record);
}

void clear_untangling_pass_results(HostUntanglingData& host) {
    // The guard covers a record never sized by init_untangling_data; the element count itself is
    // kept.
    if (!host.num_contours.empty()) host.num_contours[0] = 0;
    host.intersection_contours.clear();
    host.contour_types.clear();
    host.target_point_template_pairs.clear();
    host.target_point_template_pairs_indices.clear();
    // These three are container members, so clearing leaves them at size 0 instead of their
    // extent.
    host.vert_region_indices_csr.clear();
    host.edge_region_indices_csr.clear();
    host.face_region_indices_csr.clear();
}

}  // namespace qrl
