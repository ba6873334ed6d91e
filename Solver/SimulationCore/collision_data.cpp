#include "Solver/SimulationCore/collision_data.h"

#include "Compute/log.h"

#include <string_view>

namespace qrl {

namespace {

/// A host member is resized (new elements zero); a device member gets a new buffer.
template <typename T>
void size_member(std::vector<T>& member, std::size_t n, const compute::Device&) {
    member.resize(n, T{});
}
template <typename T>
void size_member(compute::Buffer<T>& member, std::size_t n, const compute::Device& device) {
    member = device.create_buffer<T>(n);
}

template <template <typename...> class Container>
void size_pair_members(CollisionData<Container>& r, const compute::Device& device, bool size_pair_lists,
                       bool size_triplets) {
    const std::size_t n = initial_pair_list_capacity;
    if (size_pair_lists) {
        size_member(r.broad_phase_list_vf, 2 * n, device);
        size_member(r.broad_phase_list_ee, 2 * n, device);
        size_member(r.broad_phase_list_ef, 2 * n, device);
        size_member(r.narrow_phase_list, n, device);
        size_member(r.narrow_phase_list_indices, n, device);
        size_member(r.triplet.sa_triplet_info, n, device);
        size_member(r.triplet.sa_cgA_contact_offdiag_triplet_indices, n, device);
        size_member(r.triplet.sa_cgA_contact_offdiag_triplet_indices2, n, device);
        size_member(r.triplet.sa_cgA_contact_offdiag_triplet_property, n, device);
        size_member(r.triplet.sa_cgA_contact_offdiag_triplet_property2, n, device);
        size_member(r.narrow_phase_list_ef, n, device);
        size_member(r.narrow_phase_list_ef_indices, n, device);
    }
    if (size_triplets) size_member(r.triplet.sa_cgA_contact_offdiag_triplet, n, device);
    const std::uint64_t total = collision_data_byte_total(r);
    compute::log_info("Allocated collision buffer size {} MB", total >> 20);
    const double gib = static_cast<double>(total) / static_cast<double>(1ull << 30);
    if (gib > 1.0) compute::log_info("Allocated buffer size for collision pair = {} GB", static_cast<float>(gib));
}

constexpr std::uint64_t max_buffer_bytes = 1ull << 31;

/// The size a list grows to when it must hold `needed` elements: the count plus a quarter,
/// rounded up. A list filled by appending under a counter is rerun after it grows, so more
/// room means fewer reruns when the count climbs; doubling, though, left up to half of the
/// largest lists (the edge-edge candidates, the contact triplets of a big cloth) empty for
/// good, at several hundred bytes per vertex. A quarter keeps a slowly growing count from
/// rerunning a stage every iteration at much less memory.
std::uint64_t grown_capacity(std::uint64_t needed) { return needed + (needed + 3) / 4; }

/// Nothing when `buffer` holds `needed` elements, else a new buffer of
/// grown_capacity(needed) elements, contents dropped. Sizes are checked before anything is
/// released.
template <typename T>
void grow_buffer(const compute::Device& device, std::string_view name, compute::Buffer<T>& buffer,
                 std::uint64_t needed, std::uint64_t record_total) {
    const std::uint64_t capacity = buffer.size();
    if (needed <= capacity) return;
    if (needed >= (1ull << 62)) {
        compute::log_fatal("Buffer {} requested element count {} overflows the grown allocation size.", name, needed);
    }
    const std::uint64_t grown = grown_capacity(needed);
    if (grown > max_buffer_bytes / sizeof(T)) {
        compute::log_fatal(
            "Buffer {} requests {} elements ({} bytes), exceeding the 2 GiB per-buffer limit before allocation.", name,
            grown, grown * sizeof(T));
    }
    compute::log_info("Resize buffer {} : from {} (< 1.25*CurrMax = {}) to {} ({} MB) , Total collision buffer size = {} MB",
                      name, capacity, grown, grown, (grown * sizeof(T)) >> 20, record_total >> 20);
    buffer.release();
    buffer = device.create_buffer<T>(grown);
}

/// The contact pair list and its index list grow together; from Newton iteration 1 on
/// their first friction_pair_count entries are carried over into the new buffers.
void grow_contact_pair_list(const compute::Device& device, compute::Stream& stream, DeviceCollisionData& d,
                            const HostCollisionData& h, uint current_nonlinear_iter) {
    const std::uint64_t n = h.narrow_phase_count[narrow_phase_slot_pairs];
    if (d.narrow_phase_list.size() >= n) return;
    constexpr std::uint64_t pair_bytes = sizeof(CollisionPair::CollisionPairTemplate);
    constexpr std::uint64_t index_bytes = sizeof(uint2);
    const std::uint64_t grown = grown_capacity(n);
    if (grown > max_buffer_bytes / pair_bytes) {
        compute::log_fatal(
            "Buffer narrow_phase_list requests {} elements ({} bytes), exceeding the 2 GiB per-buffer limit before "
            "allocation.",
            grown, grown * pair_bytes);
    }
    const std::uint64_t total = collision_data_byte_total(d);
    compute::log_info("Resize buffer {} : from {} (< 1.25*CurrMax = {}) to {} ({} MB) , Total collision buffer size = {} MB",
                      "narrow_phase_list", d.narrow_phase_list.size(), grown, grown, (grown * pair_bytes) >> 20,
                      total >> 20);
    compute::log_info("Resize buffer {} : from {} (< 1.25*CurrMax = {}) to {} ({} MB) , Total collision buffer size = {} MB",
                      "narrow_phase_list_indices", d.narrow_phase_list_indices.size(), grown, grown,
                      (grown * index_bytes) >> 20, total >> 20);

    const std::uint64_t kept = h.friction_pair_count.empty() ? 0 : h.friction_pair_count.front();
    if (current_nonlinear_iter != 0 && kept != 0) {
        // The old lists hold at least the kept head: it was written at iteration 0 within
        // their capacity (the retry rule grows before a head can be recorded past it).
        const std::size_t p = static_cast<std::size_t>(
            std::min<std::uint64_t>(kept, std::min(d.narrow_phase_list.size(), d.narrow_phase_list_indices.size())));
        std::vector<CollisionPair::CollisionPairTemplate> pairs(p);
        std::vector<uint2> indices(p);
        stream << d.narrow_phase_list.view(0, p).copy_to(pairs.data())
               << d.narrow_phase_list_indices.view(0, p).copy_to(indices.data()) << compute::synchronize();
        d.narrow_phase_list.release();
        d.narrow_phase_list_indices.release();
        d.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(grown);
        d.narrow_phase_list_indices = device.create_buffer<uint2>(grown);
        // The scratch vectors live until the stream has taken the uploads.
        stream << d.narrow_phase_list.view(0, p).copy_from(pairs.data())
               << d.narrow_phase_list_indices.view(0, p).copy_from(indices.data()) << compute::synchronize();
        return;
    }
    d.narrow_phase_list.release();
    d.narrow_phase_list_indices.release();
    d.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(grown);
    d.narrow_phase_list_indices = device.create_buffer<uint2>(grown);
}

}  // namespace

void allocate_collision_data(HostCollisionData& host, const compute::Device&, uint num_verts, uint, uint,
                             uint num_dof) {
    const std::size_t nd = num_dof;
    host.broad_phase_count.assign(broad_phase_count_size, 0u);
    host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    host.friction_pair_count.assign(1, 0u);
    host.contact_energy.assign(contact_energy_size, 0.0f);
    host.toi_per_vert.assign(nd, 0.0f);
    host.pervert_aux.assign(nd, 0u);
    host.pervert_aux2.assign(nd, 0u);
    host.pervert_collision_count.assign(nd, 0u);
    host.pervert_collision_count2.assign(nd, 0u);
    host.pervert_adj_offsets.assign(nd + 1, 0u);
    host.pervert_adj_offsets2.assign(nd + 1, 0u);
    host.pervert_intersection_count.assign(num_verts, 0u);
}

void allocate_collision_count_buffers(DeviceCollisionData& device_record, const compute::Device& device,
                                      const HostCollisionData& host) {
    for_each_collision_data_member(
        [&](const char* name, const auto& h, auto& d) {
            using T = typename std::decay_t<decltype(h)>::value_type;
            if (is_collision_count_member(name)) d = device.create_buffer<T>(h.size());
        },
        host, device_record);
}

void allocate_collision_pair_data(HostCollisionData& host, const compute::Device& device, uint, uint, uint, uint,
                                  bool size_pair_lists, bool size_triplets) {
    size_pair_members(host, device, size_pair_lists, size_triplets);
}

void allocate_collision_pair_buffers(DeviceCollisionData& device_record, const compute::Device& device, uint, uint,
                                     uint, uint, bool create_pair_buffers, bool create_triplet_buffer) {
    size_pair_members(device_record, device, create_pair_buffers, create_triplet_buffer);
}

void resize_collision_buffers(const compute::Device& device, compute::Stream& stream, DeviceCollisionData& d,
                              const HostCollisionData& h, uint current_nonlinear_iter) {
    const auto bp = [&](uint slot) { return 2 * static_cast<std::uint64_t>(h.broad_phase_count[slot]); };
    const auto np = [&](uint slot) { return static_cast<std::uint64_t>(h.narrow_phase_count[slot]); };
    const auto grow = [&](std::string_view name, auto& buffer, std::uint64_t needed) {
        grow_buffer(device, name, buffer, needed, collision_data_byte_total(d));
    };
    grow("broad_phase_list_vf", d.broad_phase_list_vf, bp(broad_phase_slot_vf));
    grow("broad_phase_list_ee", d.broad_phase_list_ee, bp(broad_phase_slot_ee));
    grow_contact_pair_list(device, stream, d, h, current_nonlinear_iter);
    const std::uint64_t raw = np(narrow_phase_slot_raw_entries);
    grow("sa_triplet_info", d.triplet.sa_triplet_info, raw);
    grow("sa_cgA_contact_offdiag_triplet_indices", d.triplet.sa_cgA_contact_offdiag_triplet_indices, raw);
    grow("sa_cgA_contact_offdiag_triplet_indices2", d.triplet.sa_cgA_contact_offdiag_triplet_indices2, raw);
    grow("sa_cgA_contact_offdiag_triplet_property", d.triplet.sa_cgA_contact_offdiag_triplet_property, raw);
    grow("sa_cgA_contact_offdiag_triplet_property2", d.triplet.sa_cgA_contact_offdiag_triplet_property2, raw);
    grow("sa_cgA_contact_offdiag_triplet", d.triplet.sa_cgA_contact_offdiag_triplet,
                  np(narrow_phase_slot_triplets) + contact_triplet_padding);
    grow("broad_phase_list_ef", d.broad_phase_list_ef, bp(broad_phase_slot_ef));
    grow("narrow_phase_list_ef", d.narrow_phase_list_ef, np(narrow_phase_slot_ef));
    grow("narrow_phase_list_ef_indices", d.narrow_phase_list_ef_indices, np(narrow_phase_slot_ef));
}

}  // namespace qrl
