// The server's value checks through the case table that the page's checks (app.js) are run
// through too (web_valid_cases.js): both must give each case's sentence.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "web_valid.h"

namespace {

// Ties the kind names written in the table to the enum. A kind used there but absent here stops
// the test at the ASSERT_NE below, so a new kind needs a row.
const struct {
    const char *name;
    valid_kind kind;
} KINDS[] = {
    {"flag", valid_kind::flag},       {"integer", valid_kind::integer},       {"ipv4", valid_kind::ipv4},
    {"netmask", valid_kind::netmask}, {"device_num", valid_kind::device_num}, {"name", valid_kind::name},
    {"secret", valid_kind::secret},   {"password", valid_kind::password},     {"hex", valid_kind::hex},
};

TEST(web_valid, TheCaseTableThePageSharesGivesEachCasesSentence) {
    std::ifstream in(WEB_VALID_CASES);
    ASSERT_TRUE(in) << WEB_VALID_CASES;
    std::stringstream text;
    text << in.rdbuf();
    // A failed ASSERT returns from the test at once, so the tree is owned here; value and why
    // point into it. Malformed JSON parses to null, which the array check then reports.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> cases(cJSON_Parse(text.str().c_str()), cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(cases.get()));
    int count = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cases.get()) {
        const std::string kind = cJSON_GetObjectItem(c, "kind")->valuestring;
        const char *value = cJSON_GetObjectItem(c, "value")->valuestring;
        // Read from valuedouble because cJSON clamps valueint to the int range: 4294967295 would
        // come back as 2147483647.
        const long lo = static_cast<long>(cJSON_GetObjectItem(c, "min")->valuedouble);
        const long hi = static_cast<long>(cJSON_GetObjectItem(c, "max")->valuedouble);
        const char *why = cJSON_GetObjectItem(c, "why")->valuestring;
        const valid_kind *k = nullptr;
        for (const auto &x : KINDS)
            if (kind == x.name) k = &x.kind;
        ASSERT_NE(k, nullptr) << kind;
        EXPECT_EQ(valid_check(*k, value, lo, hi), why) << kind << " '" << value << "'";
        count++;
    }
    // An empty array would pass the loop with nothing checked, so at least 61 cases must have run.
    EXPECT_GT(count, 60);
}

}  // namespace
