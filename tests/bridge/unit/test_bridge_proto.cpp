// The server side's parsers: frames cut from a stream, payload texts, report items, commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_proto.h"
#include "bridge_state.h"

namespace {

const std::string LOGIN = "{[00-00-00-00-00-01][u:rivozedo,p:3f9c2a7d4b1e8c60,v:1.1.1.1]}";

std::string frame_bytes(uint32_t id, const std::string &payload) {
    return build_frame(id, payload);
}

TEST(BridgeFrames, BuildsTheLoginExampleByteForByte) {
    const std::string f = build_frame(MSG_LOGIN_OK, "");
    EXPECT_EQ(f, std::string("<@#>B001\x00\x00\x02\x58\x00\x00\x00\x00", 16));
    const std::string l = build_frame(MSG_LOGIN, LOGIN);
    EXPECT_EQ(l.substr(0, 16), std::string("<@#>B001\x00\x00\x00\x64\x00\x00\x00\x3e", 16));
    EXPECT_EQ(l.substr(16), LOGIN);
}

TEST(BridgeFrames, CutsFramesInAnySplitAndSeveralPerSegment) {
    const std::string stream =
        frame_bytes(100, LOGIN) + frame_bytes(666, "{[00-00-00-00-00-01][]}") + frame_bytes(106, "");
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, stream.size()}) {
        frame_reader r;
        std::vector<frame_t> got;
        for (size_t pos = 0; pos < stream.size(); pos += piece) {
            r.feed(stream.data() + pos, std::min(piece, stream.size() - pos));
            frame_t f;
            while (r.next(f) == frame_reader::result::frame) got.push_back(f);
        }
        ASSERT_EQ(got.size(), 3u) << "piece " << piece;
        EXPECT_EQ(got[0].id, 100u);
        EXPECT_EQ(got[0].payload, LOGIN);
        EXPECT_EQ(got[1].id, 666u);
        EXPECT_EQ(got[2].id, 106u);
        EXPECT_EQ(got[2].payload, "");
        EXPECT_EQ(r.pending(), 0u);
    }
}

TEST(BridgeFrames, BadMagicIsConsumedWholeAndTheNextFrameRead) {
    std::string bad = frame_bytes(121, "{[x][x1][high:99,low:98]}");
    bad[3] = '?';
    std::string badver = frame_bytes(121, "abc");
    badver[7] = '2';
    frame_reader r;
    const std::string s = bad + badver + frame_bytes(200, "{[d][x2][ok]}");
    r.feed(s.data(), s.size());
    frame_t f;
    EXPECT_EQ(r.next(f), frame_reader::result::bad_header);
    EXPECT_EQ(r.next(f), frame_reader::result::bad_header);
    ASSERT_EQ(r.next(f), frame_reader::result::frame);
    EXPECT_EQ(f.id, 200u);
    EXPECT_EQ(f.payload, "{[d][x2][ok]}");
}

TEST(BridgeFrames, LengthOverTheBoundEndsTheStreamAtTheHeader) {
    frame_reader r;
    const std::string at_bound = std::string("<@#>B001\x00\x00\x00\x6a\x00\x00\x0f\xff", 16);
    r.feed(at_bound.data(), at_bound.size());
    frame_t f;
    EXPECT_EQ(r.next(f), frame_reader::result::need_more);  // 4095: waits for the payload
    frame_reader r2;
    const std::string over = std::string("<@#>B001\x00\x00\x00\x6a\x00\x00\x10\x00", 16);
    r2.feed(over.data(), over.size());
    EXPECT_EQ(r2.next(f), frame_reader::result::too_long);
}

TEST(BridgePayload, GroupsAndItems) {
    EXPECT_EQ(payload_groups("{[a][b,c][]}"), (std::vector<std::string>{"a", "b,c", ""}));
    for (const char *bad : {"", "{}", "[a][b]", "{[a][b]", "{[a]x[b]}", "{[a][b}", "{[a]]}"})
        EXPECT_FALSE(payload_groups(bad).has_value()) << bad;
    using items = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(payload_items(""), items{});
    EXPECT_EQ(payload_items("S8:114.046E,22.321N,ST:5"), (items{{"S8", "114.046E,22.321N"}, {"ST", "5"}}));
    EXPECT_EQ(payload_items("S1:-0.5,SF:1"), (items{{"S1", "-0.5"}, {"SF", "1"}}));
    EXPECT_EQ(payload_items("lonely"), (items{{"lonely", ""}}));
}

TEST(BridgePayload, Login) {
    const auto l = parse_login(LOGIN);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->device, "00-00-00-00-00-01");
    EXPECT_EQ(l->user, "rivozedo");
    EXPECT_EQ(l->password, "3f9c2a7d4b1e8c60");
    EXPECT_EQ(l->version, "1.1.1.1");
    EXPECT_FALSE(parse_login("{[][u:a,p:b]}").has_value());
    EXPECT_FALSE(parse_login("{[d][u:a][p:b]}").has_value());
    EXPECT_FALSE(parse_login("u:a,p:b").has_value());
}

TEST(BridgeState, EveryReportItemByName) {
    const std::string first =
        "S1:25.0,S2:50,S3:56.00,S4:0,S5:0,S6:1,S9:00000101,SA:00000001,SC:0,SP:123,"
        "Z1:1#0#1#0#0#1.25#231#3#0#0#0#0#0#7,S8:114.046E,22.321N,ST:42";
    EXPECT_EQ(
        state_merge("{}", first),
        "{\"temperature\":25,\"humidity\":50,\"light\":56,\"door\":false,\"water\":false,\"lamp\":true,"
        "\"dc12_outputs\":\"00000101\",\"dc12_1\":true,\"dc12_2\":false,\"dc12_3\":true,\"dc12_4\":false,"
        "\"ac24_outputs\":\"00000001\",\"ac24_1\":true,\"fan\":false,\"key_code\":\"123\","
        "\"breaker\":{\"answered\":1,\"over_current\":0,\"over_voltage\":1,\"overload\":0,\"low_voltage\":0,"
        "\"current\":1.25,\"voltage\":230,\"leakage_ma\":3,\"count_over_current\":0,\"count_leakage\":0,"
        "\"count_low_voltage\":0,\"count_high_voltage\":0,\"count_voltage_off\":0,\"count_lightning\":7,"
        "\"voltage_sent\":231},"
        "\"position\":\"114.046E,22.321N\",\"uptime\":42}");
}

TEST(BridgeState, LaterReportsUpdateInPlaceAndKeepTheRest) {
    std::string st = state_merge("{}", "S1:25.0,S4:0,ST:1");
    st = state_merge(st, "S1:-0.5,S4:1,W1@3:1,ST:2");
    EXPECT_EQ(st, "{\"temperature\":-0.5,\"door\":true,\"uptime\":2,\"W1@3\":\"1\"}");
    EXPECT_EQ(state_merge("not json", "S2:7"), "{\"humidity\":7}");
    EXPECT_EQ(state_set_text(st, "version", "1.2"),
              "{\"temperature\":-0.5,\"door\":true,\"uptime\":2,\"W1@3\":\"1\",\"version\":\"1.2\"}");
}

TEST(BridgeState, StructureChangesOnlyWithNewValuesAndBoundsUnknownItems) {
    box_state st;
    EXPECT_TRUE(st.merge("S1:25.0,S4:0"));
    EXPECT_FALSE(st.merge("S1:25.0,S4:0"));  // nothing new: nothing to publish
    EXPECT_TRUE(st.merge("S4:1"));
    std::string many;
    for (size_t i = 0; i < STATE_UNKNOWN_MAX + 10; i++) many += (i ? ",X" : "X") + std::to_string(i) + ":v";
    st.merge(many);
    st.merge("Y:" + std::string(STATE_VALUE_MAX + 50, 'a') + "," + std::string(STATE_KEY_MAX + 1, 'K') +
             ":1");
    EXPECT_EQ(st.take_refused(), 10u + 2u);
    const std::string text = st.text();
    EXPECT_NE(text.find("\"X63\":\"v\""), std::string::npos);
    EXPECT_EQ(text.find("\"X64\""), std::string::npos);
    EXPECT_LT(text.size(), STATE_UNKNOWN_MAX * 16 + 200);
    // A known unknown key is still updated, and cut to its bound.
    EXPECT_TRUE(st.merge("X0:" + std::string(STATE_VALUE_MAX + 50, 'b')));
    EXPECT_NE(st.text().find("\"X0\":\"" + std::string(STATE_VALUE_MAX, 'b') + "\""), std::string::npos);
}

TEST(BridgeState, BytesThatAreNotUtf8OrNulBecomeReplacementCharacters) {
    const std::string cases[][2] = {
        {"plain", "plain"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {std::string("a\0b", 3),
         "a\xef\xbf\xbd"
         "b"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
    };
    for (const auto &c : cases) EXPECT_EQ(utf8_text(c[0]), c[1]) << c[0];
    box_state st;
    st.merge(
        std::string("SP:1\xff"
                    "2,Q:x\0y",
                    12));
    EXPECT_EQ(st.text(),
              "{\"key_code\":\"1\xef\xbf\xbd"
              "2\",\"Q\":\"x\xef\xbf\xbdy\"}");
}

TEST(BridgeJson, ObjectMembersInOrderWithEveryByteEscapedAndAllDigits) {
    const std::string request(
        "q\"b\\s\xff\0"
        "d\x01",
        9);
    EXPECT_EQ(json_object({{"request", request},
                           {"login", UINT64_MAX},
                           {"id", -2147483649LL},
                           {"items", json_raw("{\"water\":1}")},
                           {"time", json_raw("1798868299.240")}}),
              "{\"request\":\"q\\\"b\\\\s\xef\xbf\xbd\xef\xbf\xbd"
              "d\\u0001\",\"login\":18446744073709551615,"
              "\"id\":-2147483649,\"items\":{\"water\":1},\"time\":1798868299.240}");
}

TEST(BridgeState, AlarmItemsByName) {
    EXPECT_EQ(alarm_items_json("S1:1,S4:1,S5:1"), "{\"temperature_alarm\":1,\"door_open\":1,\"water\":1}");
    EXPECT_EQ(alarm_items_json("SF:1"), "{\"mains_lost\":1}");
    EXPECT_EQ(alarm_items_json("W2@4:0"), "{\"W2@4\":0}");
}

TEST(BridgeCommand, FromMqttJson) {
    struct row_t {
        const char *json;
        uint32_t id;
        const char *payload;
        bool refused;
    };
    const row_t rows[] = {
        {R"({"id":123,"request":"r1","fields":"type:1,index:0,value:1"})", 123,
         "{[D][r1][type:1,index:0,value:1]}", false},
        {R"({"id":400,"request":"b1"})", 400, "{[D][b1][]}", false},
        {R"({"id":601,"payload":"http://10.20.0.5:8089/app-1.2.0.pkg"})", 601,
         "http://10.20.0.5:8089/app-1.2.0.pkg", false},
        {R"({"id":602,"payload":"{[D][n1]}|ALARM42#"})", 602, "{[D][n1]}|ALARM42#", false},
        {R"({"id":106,"request":"r"})", 106, "", true},                 // not a command id
        {R"({"request":"r"})", 0, "", true},                            // no id
        {R"({"id":"123","request":"r"})", 0, "", true},                 // id not a number
        {R"({"id":123,"request":"a]b","fields":"x"})", 123, "", true},  // ']' ends the group
        {R"({"id":123,"request":"r","fields":"x:1]"})", 123, "", true},
        {R"({"id":123,"request":"0123456789012345678901234567890123"})", 123, "", true},  // over 31
        {"[1,2]", 0, "", true},
        {"", 0, "", true},
    };
    for (const row_t &r : rows) {
        const command_t c = parse_command("D", r.json);
        EXPECT_EQ(!c.error.empty(), r.refused) << r.json << ": " << c.error;
        if (r.refused) continue;
        EXPECT_EQ(c.id, r.id) << r.json;
        EXPECT_EQ(c.payload, r.payload) << r.json;
    }
}

TEST(BridgeClips, FileNameNamesItsDevice) {
    EXPECT_TRUE(clip_names_device("0_00-01_door_20270101120000_1.mp4", "00-01"));
    EXPECT_TRUE(clip_names_device("000000_a_b_000000_20270101120000_1.mp4", "a_b"));
    EXPECT_FALSE(clip_names_device("0_00-011_x_1.mp4", "00-01"));
    EXPECT_FALSE(clip_names_device("0_00-01", "00-01"));
    EXPECT_FALSE(clip_names_device("00-01_x_1.mp4", "00-01"));
}

TEST(BridgeReply, RequestAndResult) {
    const auto r = parse_reply("{[00-00-00-00-00-01][o1][ok]}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, "o1");
    EXPECT_EQ(r->second, "ok");
    EXPECT_FALSE(parse_reply("{[00-00-00-00-00-01][ok]}").has_value());
}

TEST(BridgeClips, NamesAndDevice) {
    EXPECT_EQ(clip_device("0_00-00-00-00-00-01_ALARM42_20270102123000_1.mp4"), "00-00-00-00-00-01");
    EXPECT_EQ(clip_device("000000_00-00-00-00-00-01_000000_20270102123000_1.mp4"), "00-00-00-00-00-01");
    EXPECT_EQ(clip_device("nounderscore.mp4"), "");
    EXPECT_TRUE(clip_name_ok("0_00-00-00-00-00-01_ALARM42_1_1.mp4"));
    for (const char *bad : {"", ".hidden", "../x", "a/b", "a b", "a\nb", "..", "x\\y"})
        EXPECT_FALSE(clip_name_ok(bad)) << bad;
}

}  // namespace
