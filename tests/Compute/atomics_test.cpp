// Atomics under contention (many threads of one dispatch on one word) against the
// sequential result, atomics on view elements, and buffers of 16-byte elements.

#include "Compute/compute.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

using namespace compute;

namespace {

// A scrambled value per thread, so that the minimum and maximum are not reached by the
// first or last thread.
uint scramble(uint i) {
    uint x = i * 2654435761u;
    x ^= x >> 15;
    return x * 2246822519u;
}

// A negative multiple of 1/4 per thread: sums and comparisons of these are exact.
float negative_value(uint i) { return -1.0f - static_cast<float>(scramble(i) % 4096u) * 0.25f; }

// Runs every test in parallel and serial mode.
class AtomicContention : public ::testing::TestWithParam<bool>, protected qrl::test::KernelTestDevice {
protected:
    static constexpr uint n = 1u << 20;  // 4096 blocks

    void SetUp() override { set_serial_mode(GetParam()); }
    void TearDown() override { set_serial_mode(false); }

    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        std::vector<T> out(b.size());
        stream << b.copy_to(out.data()) << synchronize();
        return out;
    }
};

template <typename T>
struct ContentionCase {
    const char* name;
    T init;
    void (*apply)(T& word, uint i);  // what thread i does to the word
    T (*fold)(T acc, uint i);        // the same step, applied in sequence
};

// Every case: n threads apply their operation to one word; the word ends where the
// operations applied one after another in any order take it (all these operations commute).
template <typename T>
void run_contention_cases(qrl::test::KernelTestDevice& kd, uint n, const std::vector<ContentionCase<T>>& cases) {
    for (const ContentionCase<T>& c : cases) {
        SCOPED_TRACE(c.name);
        auto word = kd.device.create_buffer<T>(1);
        auto k = kd.device.compile(thread_kernel([apply = c.apply](uint i, BufferView<T> w) { apply(w[0], i); }));
        kd.stream << word.copy_from(&c.init) << k(word.view()).dispatch(n);
        T expected = c.init;
        for (uint i = 0; i < n; ++i) expected = c.fold(expected, i);
        T got{};
        kd.stream << word.copy_to(&got) << synchronize();
        EXPECT_EQ(got, expected);
    }
}

}  // namespace

TEST_P(AtomicContention, UintOperationsOnOneWordGiveTheSequentialResult) {
    const std::vector<ContentionCase<uint>> cases = {
        {"add: exact sum", 7u, [](uint& w, uint i) { atomic_fetch_add(w, i % 13u + 1u); },
         [](uint a, uint i) { return a + i % 13u + 1u; }},
        {"add wraps like the sequential sum", 0xFFFFFF00u, [](uint& w, uint i) { atomic_fetch_add(w, i); },
         [](uint a, uint i) { return a + i; }},
        {"sub", 0u, [](uint& w, uint i) { atomic_fetch_sub(w, i % 5u); }, [](uint a, uint i) { return a - i % 5u; }},
        {"min", 0xFFFFFFFFu, [](uint& w, uint i) { atomic_fetch_min(w, scramble(i)); },
         [](uint a, uint i) { return std::min(a, scramble(i)); }},
        {"max", 0u, [](uint& w, uint i) { atomic_fetch_max(w, scramble(i)); },
         [](uint a, uint i) { return std::max(a, scramble(i)); }},
        {"or", 0u, [](uint& w, uint i) { atomic_fetch_or(w, 1u << (scramble(i) % 31u)); },
         [](uint a, uint i) { return a | (1u << (scramble(i) % 31u)); }},
        {"and", 0xFFFFFFFFu, [](uint& w, uint i) { atomic_fetch_and(w, ~(1u << (scramble(i) % 29u))); },
         [](uint a, uint i) { return a & ~(1u << (scramble(i) % 29u)); }},
    };
    run_contention_cases<uint>(*this, n, cases);
}

TEST_P(AtomicContention, FloatOperationsOnOneWordGiveTheSequentialResult) {
    // Terms are small multiples of 1/4, so every partial sum is exact in any order.
    const std::vector<ContentionCase<float>> cases = {
        {"add: exact sum", 0.5f, [](float& w, uint i) { atomic_fetch_add(w, static_cast<float>(i % 4u) * 0.25f); },
         [](float a, uint i) { return a + static_cast<float>(i % 4u) * 0.25f; }},
        {"max of negative values", -std::numeric_limits<float>::infinity(),
         [](float& w, uint i) { atomic_fetch_max(w, negative_value(i)); }, [](float a, uint i) { return std::max(a, negative_value(i)); }},
        {"max of negative values from the lowest float", std::numeric_limits<float>::lowest(),
         [](float& w, uint i) { atomic_fetch_max(w, negative_value(i)); }, [](float a, uint i) { return std::max(a, negative_value(i)); }},
        {"max of mixed signs", -5.0f, [](float& w, uint i) { atomic_fetch_max(w, negative_value(i) + 500.0f); },
         [](float a, uint i) { return std::max(a, negative_value(i) + 500.0f); }},
        {"min of mixed signs", 0.0f, [](float& w, uint i) { atomic_fetch_min(w, negative_value(i) + 900.0f); },
         [](float a, uint i) { return std::min(a, negative_value(i) + 900.0f); }},
    };
    run_contention_cases<float>(*this, n, cases);
}

// Every thread exchanges its own value into the word: the old values returned, together
// with the final word, are the initial value and every thread's value, each exactly once.
TEST_P(AtomicContention, ExchangeChainsEveryValueExactlyOnce) {
    auto word = device.create_buffer<uint>(1);
    auto olds = device.create_buffer<uint>(n);
    const uint init = 0xFFFFFFFFu;
    auto k = device.compile(
        thread_kernel([](uint i, BufferView<uint> w, BufferView<uint> old) { old[i] = atomic_exchange(w[0], i); }));
    stream << word.copy_from(&init) << k(word.view(), olds.view()).dispatch(n);
    std::vector<uint> seen = download(olds);
    seen.push_back(download(word)[0]);
    std::sort(seen.begin(), seen.end());
    for (uint i = 0; i < n; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(seen[n], init);
}

// Many threads claim each slot with a compare-exchange from the empty marker: exactly one
// wins per slot, and the slot holds the winner's id.
TEST_P(AtomicContention, CompareExchangeHasExactlyOneWinnerPerSlot) {
    const uint slots = 37;
    const uint empty = 0xFFFFFFFFu;
    auto slot = device.create_buffer<uint>(slots);
    auto wins = device.create_buffer<uint>(slots);
    auto won = device.create_buffer<uint>(n);
    std::vector<uint> init(slots, empty);
    auto k = device.compile(thread_kernel(
        [slots, empty](uint i, BufferView<uint> s, BufferView<uint> w, BufferView<uint> me) {
            const uint target = scramble(i) % slots;
            if (atomic_compare_exchange(s[target], empty, i) == empty) {
                atomic_fetch_add(w[target], 1u);
                me[i] = 1u;
            }
        }));
    stream << slot.copy_from(init.data()) << k(slot.view(), wins.view(), won.view()).dispatch(n);
    const std::vector<uint> s = download(slot), w = download(wins), me = download(won);
    for (uint t = 0; t < slots; ++t) {
        EXPECT_EQ(w[t], 1u) << "slot " << t;
        ASSERT_LT(s[t], n) << "slot " << t;
        EXPECT_EQ(me[s[t]], 1u) << "the slot holds its winner";
        EXPECT_EQ(scramble(s[t]) % slots, t);
    }
    EXPECT_EQ(std::count(me.begin(), me.end(), 1u), static_cast<std::ptrdiff_t>(slots));
}

// Readers poll a word that writers raise at the same time: atomic_load reads it without a
// data race and sees only values some writer stored.
TEST_P(AtomicContention, LoadSeesOnlyStoredValues) {
    auto word = device.create_buffer<uint>(1);
    auto seen = device.create_buffer<uint>(n);
    auto k = device.compile(thread_kernel([](uint i, BufferView<uint> w, BufferView<uint> out) {
        if (i % 2u == 0u) atomic_fetch_max(w[0], i);
        else out[i] = atomic_load(w[0]);
    }));
    stream << k(word.view(), seen.view()).dispatch(n);
    const std::vector<uint> s = download(seen);
    for (uint i = 1; i < n; i += 2) ASSERT_EQ(s[i] % 2u, 0u) << i;
    EXPECT_EQ(download(word)[0], n - 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicContention, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "serial" : "parallel"; });

// An atomic on an element of a sub-view changes exactly the one word it names: every other
// byte of the buffer, the padding lanes of the 16-byte elements included, stays as it was.
TEST(Atomics, OperationOnAViewElementTouchesOnlyThatWord) {
    qrl::test::KernelTestDevice kd;
    const uint elements = 8;
    std::vector<uint3> init(elements);
    std::memset(init.data(), 0xAB, init.size() * sizeof(uint3));
    struct Case {
        const char* name;
        void (*op)(BufferView<uint3> v);
        uint element, lane;  // in the whole buffer
        uint expected;
    };
    const Case cases[] = {
        {"add on .y of view element 1", [](BufferView<uint3> v) { atomic_fetch_add(v[1].y, 1u); }, 4, 1, 0xABABABACu},
        {"exchange on .x of view element 0", [](BufferView<uint3> v) { atomic_exchange(v[0].x, 5u); }, 3, 0, 5u},
        {"min on .z of view element 1", [](BufferView<uint3> v) { atomic_fetch_min(v[1].z, 2u); }, 4, 2, 2u},
        {"or on .z of view element 0", [](BufferView<uint3> v) { atomic_fetch_or(v[0].z, 0x10u); }, 3, 2,
         0xABABABBBu},
        {"compare-exchange hit on .x of view element 1",
         [](BufferView<uint3> v) { atomic_compare_exchange(v[1].x, 0xABABABABu, 9u); }, 4, 0, 9u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = kd.device.create_buffer<uint3>(elements);
        auto k = kd.device.compile(thread_kernel([op = c.op](uint, BufferView<uint3> v) { op(v); }));
        kd.stream << buffer.copy_from(init.data()) << k(buffer.view(3, 2)).dispatch(1);
        std::vector<uint3> after(elements);
        kd.stream << buffer.copy_to(after.data()) << synchronize();
        std::vector<uint> before_words(elements * 4), after_words(elements * 4);
        std::memcpy(before_words.data(), init.data(), elements * sizeof(uint3));
        std::memcpy(after_words.data(), after.data(), elements * sizeof(uint3));
        const uint changed = c.element * 4 + c.lane;
        for (uint w = 0; w < elements * 4; ++w) {
            if (w == changed) EXPECT_EQ(after_words[w], c.expected);
            else EXPECT_EQ(after_words[w], before_words[w]) << "word " << w;
        }
    }
}

// A record of 16-byte alignment with a padded vector member, as device tables use.
struct alignas(16) PaddedRecord {
    uint4 counts = uint4(0u);
    float3 value = float3(0.0f);
    uint3 ids = uint3(0u);
};
static_assert(sizeof(PaddedRecord) == 48);

template <typename T>
class SixteenByteElements : public ::testing::Test, protected qrl::test::KernelTestDevice {};
using SixteenByteTypes = ::testing::Types<uint3, PaddedRecord>;
TYPED_TEST_SUITE(SixteenByteElements, SixteenByteTypes);

// Element i of a buffer sits at byte 16·k·i; uploads, sub-view uploads and downloads,
// buffer copies and kernel writes move whole elements.
TYPED_TEST(SixteenByteElements, BuffersViewsAndCopiesMoveWholeElements) {
    using T = TypeParam;
    const auto make = [](uint i) {
        if constexpr (std::is_same_v<T, uint3>) return uint3(i, 2 * i + 1, 3 * i + 2);
        else return PaddedRecord{uint4(i, i + 1, i + 2, i + 3), float3(0.5f * i, -1.0f, 2.0f), uint3(7, i, 9)};
    };
    const auto same = [](const T& a, const T& b) {
        if constexpr (std::is_same_v<T, uint3>) return a == b;
        else return a.counts == b.counts && a.value == b.value && a.ids == b.ids;
    };
    const uint n = 1000;
    std::vector<T> host(n);
    for (uint i = 0; i < n; ++i) host[i] = make(i);
    auto a = this->device.template create_buffer<T>(n);
    auto b = this->device.template create_buffer<T>(n);
    EXPECT_EQ(reinterpret_cast<const char*>(&a.data()[1]) - reinterpret_cast<const char*>(a.data()),
              static_cast<std::ptrdiff_t>(sizeof(T)));
    this->stream << a.copy_from(host.data()) << b.copy_from(a);
    // A sub-view upload replaces exactly its elements.
    std::vector<T> patch(5, make(5000));
    this->stream << b.view(100, 5).copy_from(patch.data());
    // A kernel writes whole elements through a sub-view.
    auto k = this->device.compile(thread_kernel([make](uint i, BufferView<T> v) { v[i] = make(6000 + i); }));
    this->stream << k(b.view(500, 10)).dispatch(10);
    std::vector<T> back(n);
    this->stream << b.copy_to(back.data()) << synchronize();
    for (uint i = 0; i < n; ++i) {
        const T want = i >= 100 && i < 105 ? make(5000) : i >= 500 && i < 510 ? make(6000 + i - 500) : make(i);
        ASSERT_TRUE(same(back[i], want)) << "element " << i;
    }
    std::vector<T> part(3);
    this->stream << a.view(n - 3, 3).copy_to(part.data()) << synchronize();
    for (uint j = 0; j < 3; ++j) EXPECT_TRUE(same(part[j], make(n - 3 + j)));
}
