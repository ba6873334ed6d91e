#include "Solver/Utils/csr_list.h"

#include "Compute/log.h"

#include <algorithm>
#include <cstdint>

namespace qrl {

uint flatten_to_csr(std::vector<uint>& out, const std::vector<std::vector<uint>>& lists) {
    const std::size_t n = lists.size();
    // Offsets are 32-bit: count in 64 bits and refuse a total that would wrap.
    std::vector<uint> offsets(n + 1);
    std::uint64_t p = static_cast<std::uint64_t>(n) + 1;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p > UINT32_MAX) break;
        offsets[i] = static_cast<uint>(p);
        p += lists[i].size();
        longest = std::max(longest, lists[i].size());
    }
    if (p > UINT32_MAX) compute::log_fatal("CSR list of {} lists holds {} or more entries, beyond 32-bit offsets", n, p);
    offsets[n] = static_cast<uint>(p);
    out.resize(static_cast<std::size_t>(p));
    std::copy(offsets.begin(), offsets.end(), out.begin());
    for (std::size_t i = 0; i < n; ++i) {
        if (!lists[i].empty()) std::copy(lists[i].begin(), lists[i].end(), out.begin() + offsets[i]);
    }
    return static_cast<uint>(longest);  // below the total, which fits 32 bits
}

}  // namespace qrl
