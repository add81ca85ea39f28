/*
 * Checks the phrase looked up for a status code, and that unassigned codes have none.
 */
#include "common/http_status.hpp"

#include <gtest/gtest.h>

namespace trovik::http_status {
namespace {

TEST(HttpStatus, ReasonPhraseIsTheRegistrysOwn) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(302), "Found");
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  // No fallback to a general phrase for the 2xx or 5xx class.
  EXPECT_EQ(reason_phrase(299), std::nullopt);
  EXPECT_EQ(reason_phrase(599), std::nullopt);
}

}  // namespace
}  // namespace trovik::http_status
