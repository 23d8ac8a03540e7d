#include "support/json/reader.hpp"

#include <gtest/gtest.h>

namespace support::json {
namespace {

// Running out of memory is not a fault of the input at some place.
TEST(JsonReader, OutOfMemoryHasNoPosition) {
  const JsonReadFailure failure = whole_input_failure(R"({"a":[1,2]})", simdjson::MEMALLOC);
  EXPECT_EQ(failure.message, "out of memory");
  EXPECT_FALSE(failure.positioned);
}

}  // namespace
}  // namespace support::json
