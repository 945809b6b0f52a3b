/*
 * Parameterized checks of statusName. Known codes map to their name written without spaces, as in
 * 203 and 505. Codes outside the known set, including 0, 308, 418 and UINT32_MAX, all map to
 * "None".
 */
#include <gtest/gtest.h>

#include "http/status.h"

namespace {

struct StatusCase {
  uint32_t code;
  std::u16string_view name;
};

class StatusNameTest : public ::testing::TestWithParam<StatusCase> {};

// Each parameter is compared as a whole name with ==, so a name differing only in letter case
// fails.
TEST_P(StatusNameTest, MapsCodeToWord) { EXPECT_TRUE(statusName(GetParam().code) == GetParam().name); }

INSTANTIATE_TEST_SUITE_P(Table, StatusNameTest,
                         ::testing::Values(StatusCase{100, u"Continue"}, StatusCase{200, u"OK"},
                                           StatusCase{203, u"NonAuthoritativeInformation"},
                                           StatusCase{304, u"NotModified"}, StatusCase{306, u"Unused"},
                                           StatusCase{404, u"NotFound"}, StatusCase{417, u"ExpectationFailed"},
                                           StatusCase{426, u"UpgradeRequired"},
                                           StatusCase{505, u"HttpVersionNotSupported"}));

INSTANTIATE_TEST_SUITE_P(Unknown, StatusNameTest,
                         ::testing::Values(StatusCase{0, u"None"}, StatusCase{99, u"None"}, StatusCase{308, u"None"},
                                           StatusCase{418, u"None"}, StatusCase{999, u"None"},
                                           StatusCase{UINT32_MAX, u"None"}));

}  // namespace
