// What boxweb takes from the exchange area's field table: which status fields hold no value of
// the box while their group's flag is off.

#include <gtest/gtest.h>

#include <cstring>

#include "area_client.h"
#include "web_box.h"

namespace {

TEST(area_table, FieldsCopiedOnlyUnderAFlagAreStaleWhileItIsOff) {
    const struct {
        const char *field;
        const char *flag;
        uint8_t value;
        bool stale;
    } cases[] = {
        {"switch_ip", "switch_en", 0, true},          {"switch_ip", "switch_en", 1, false},
        {"switch_ip", "switch_en", 2, false},  // any but 0
        {"video_ipc_user", "video_login", 0, true},   {"video_ipc_user", "video_login", 1, false},
        {"video_ipc_pass", "video_login", 2, true},    // exactly 1
        {"video_ipc_ip", "video_login", 0, false},     // copied always
        {"server_ip", "server_en", 0, false},          // copied always
        {"set_switch_ip", "set_switch_en", 0, false},  // a settings field: never stale
    };
    for (const auto &c : cases) {
        intelligent_conf_t a;
        memset(&a, 0, sizeof a);
        const shm_field_t *flag = area_find_field(c.flag, false);
        const shm_field_t *field = area_find_field(c.field, false);
        ASSERT_TRUE(flag && field) << c.field;
        area_put<uint8_t>(&a, *flag, c.value);
        EXPECT_EQ(box_field_stale(&a, *field), c.stale) << c.field << " with " << c.flag << "=" << +c.value;
    }
}

}  // namespace
