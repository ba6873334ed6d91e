#pragma once
// Expecting an exception of a given type whose message contains a given text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qrl_test {

/// Runs `call` and expects it to throw an E whose what() contains `text`.
template <typename E, typename Call>
void expect_error(const Call& call, std::string_view text) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected one containing \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

}  // namespace qrl_test
