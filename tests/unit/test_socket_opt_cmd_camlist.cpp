// Camera list (message 210) and the camera table with its file /cfg/ipc_config.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "socket_opt_ipc.h"
#include "test_socket_opt_cmd.h"

namespace {

// A 210 payload whose third group is camlist:{"camlist":[...]} cut before the array's end,
// as the server sends it.
std::string camlist_payload(const std::string &request_id, const std::vector<std::string> &cameras,
                            const std::string &after = "") {
    // The cameras are joined with commas exactly as given, so a test can pass text that is not a
    // camera object. The after text goes between the array's closing bracket and the object's
    // closing brace, where it can add another member.
    std::string list;
    for (const std::string &c : cameras) list += (list.empty() ? "" : ",") + c;
    return "{[dev][" + request_id + "][camlist:{\"camlist\":[" + list + "]" + after + "}]}";
}

std::string camera(int port, int detect, int reset, int delay, const std::string &sn = "SN") {
    // Some fields are derived so that a test can predict them: deviceesn is the serial with an E
    // in front, and the port's digits also end the pdip text. The rest are fixed values that the
    // first table test compares.
    return "{\"devicesn\":\"" + sn + "\",\"deviceesn\":\"E" + sn + "\",\"pdip\":\"192.168.0.6" +
           std::to_string(port) + "\",\"port\":" + std::to_string(port) +
           ",\"manufacturer\":\"maker\",\"model\":\"m1\",\"pdtype\":2,\"trigger\":\"tr\",\"mintraffic\":100,"
           "\"maxtraffic\":900,\"startDetection\":" +
           std::to_string(detect) + ",\"resetPoe\":" + std::to_string(reset) +
           ",\"delaySec\":" + std::to_string(delay) + "}";
}

// Datagram of the camera list: slots' watch, reset and delay bytes, then the request id.
std::string cam_datagram(const std::vector<int> &detect, const std::vector<int> &reset,
                         const std::vector<int> &delay, const std::string &id) {
    // The 57 bytes are the command byte, three blocks of 8 slots at 1, 9 and 17, and 32 bytes for
    // the request id from 25 on. Slots beyond the given vectors stay 0. Nothing here limits the
    // lengths, so a vector may hold at most 8 entries and the id at most 32 characters.
    std::string d(57, '\0');
    d[0] = 0x22;
    for (size_t i = 0; i < detect.size(); i++) d[1 + i] = static_cast<char>(detect[i]);
    for (size_t i = 0; i < reset.size(); i++) d[9 + i] = static_cast<char>(reset[i]);
    for (size_t i = 0; i < delay.size(); i++) d[17 + i] = static_cast<char>(delay[i]);
    memcpy(&d[25], id.data(), id.size());
    return d;
}

class socket_opt_camlist : public cmd_test {
   protected:
    void SetUp() override {
        cmd_test::SetUp();
        if (IsSkipped()) return;
        // The camera table is global, so records from an earlier test would otherwise still be
        // there.
        memset(server_set_ipc_info, 0, sizeof(server_set_ipc_info));
    }
    // A raw copy of the whole table lets a test prove that not a single byte changed.
    static std::string table_bytes(void) {
        return std::string(reinterpret_cast<const char *>(server_set_ipc_info), sizeof(server_set_ipc_info));
    }
    static int run(const std::string &text) {
        std::string payload = text;
        return socket_opt_parse_210(-1, payload.data());
    }
};

TEST_F(socket_opt_camlist, TwoCamerasFillTheTableAndTheDatagram) {
    switch_peer sw;
    attach(sw);
    // The table was just cleared, so all records have port 0 and all of them get this traffic. The
    // list that follows must leave it in place.
    ipc_info_set_traffic(0, 4242);  // every record: port 0
    run(camlist_payload("c1", {camera(3, 1, 1, 30, "A"), camera(4, 0, 1, 20, "B")}));

    const server_set_ipc_info_t &r0 = server_set_ipc_info[0];
    EXPECT_STREQ(r0.devicesn, "A");
    EXPECT_STREQ(r0.deviceesn, "EA");
    EXPECT_STREQ(r0.pdip, "192.168.0.63");
    EXPECT_EQ(r0.port, 3);
    EXPECT_STREQ(r0.manufacturer, "maker");
    EXPECT_STREQ(r0.model, "m1");
    EXPECT_EQ(r0.pdtype, 2);
    EXPECT_STREQ(r0.trigger, "tr");
    EXPECT_EQ(r0.mintraffic, 100);
    EXPECT_EQ(r0.maxtraffic, 900);
    EXPECT_EQ(r0.startDetection, 1);
    EXPECT_EQ(r0.resetPoe, 1);
    EXPECT_EQ(r0.delaySec, 30);
    EXPECT_EQ(r0.traffic, 4242) << "traffic is the switch link's";
    EXPECT_STREQ(server_set_ipc_info[1].devicesn, "B");
    EXPECT_EQ(server_set_ipc_info[1].startDetection, 0);
    EXPECT_EQ(server_set_ipc_info[2].port, 0);

    // Camera B asks for a reset with delay 20 but is not watched, so its reset and delay go out as
    // 0. The table keeps what the server sent, while the datagram carries only what applies.
    EXPECT_EQ(sw.received(), std::vector<std::string>{cam_datagram({1, 0}, {1, 0}, {30, 0}, "c1")});
    EXPECT_EQ(replies(), std::vector<std::string>{reply("c1", "ok")});
    EXPECT_EQ(history_texts(), std::vector<std::string>{"server set IPC info"});
}

TEST_F(socket_opt_camlist, ShorterListKeepsTheTail) {
    switch_peer sw;
    attach(sw);
    run(camlist_payload("c1", {camera(1, 1, 0, 5, "A"), camera(2, 1, 1, 6, "B"), camera(3, 1, 1, 7, "C")}));
    // The delay is sent only along with a reset: camera A is watched with delay 5 but without
    // reset, so its delay byte is 0.
    EXPECT_EQ(sw.received(), std::vector<std::string>{cam_datagram({1, 1, 1}, {0, 1, 1}, {0, 6, 7}, "c1")});
    run(camlist_payload("c2", {camera(9, 1, 1, 9, "Z")}));
    EXPECT_STREQ(server_set_ipc_info[0].devicesn, "Z");
    EXPECT_STREQ(server_set_ipc_info[1].devicesn, "B");
    EXPECT_STREQ(server_set_ipc_info[2].devicesn, "C");
    EXPECT_EQ(server_set_ipc_info[2].delaySec, 7);
    // Only the cameras of the new list are sent. B and C are still in the table, yet their slots
    // in this datagram are 0.
    EXPECT_EQ(sw.received(), std::vector<std::string>{cam_datagram({1}, {1}, {9}, "c2")});
    // The queue was not read after the first list, so both replies are found here in order.
    EXPECT_EQ(replies(), (std::vector<std::string>{reply("c1", "ok"), reply("c2", "ok")}));
}

TEST_F(socket_opt_camlist, KeysMissingWrongOrTooLong) {
    const std::string long_sn(40, 's');
    // The three elements are an object with unfit values, a bare number and an empty object. None
    // of them makes the list fail. The extra member behind the array would show up if the text
    // after the array were parsed too.
    run(camlist_payload(
        "k",
        {"{\"devicesn\":12,\"model\":\"" + long_sn + "\",\"delaySec\":70000,\"startDetection\":1}", "7",
         "{}"},
        ",\"more\":{\"a\":1}"));
    const server_set_ipc_info_t &r = server_set_ipc_info[0];
    EXPECT_STREQ(r.devicesn, "") << "a number is not a string";
    EXPECT_EQ(std::string(r.model), long_sn.substr(0, 31));
    EXPECT_EQ(r.port, 0);
    // The delay keeps its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(r.delaySec, 70000 & 0xffff);
    EXPECT_EQ(r.startDetection, 1);
    EXPECT_EQ(replies(), std::vector<std::string>{reply("k", "ok")})
        << "the member after camlist is cut away";
}

TEST_F(socket_opt_camlist, MoreThanEightCamerasFillEightSlots) {
    switch_peer sw;
    attach(sw);
    std::vector<std::string> cams;
    // Each camera gets its own serial and a delay of 10 + i, so the result shows which ones were
    // kept: the first eight, with delays 10 to 17. N8 to N10 are dropped and the reply is still
    // ok.
    for (int i = 0; i < 11; i++)
        cams.push_back("{\"devicesn\":\"N" + std::to_string(i) +
                       "\",\"startDetection\":1,\"resetPoe\":1,\"delaySec\":" + std::to_string(10 + i) + "}");
    run(camlist_payload("m", cams));
    for (int i = 0; i < 8; i++) EXPECT_EQ(server_set_ipc_info[i].devicesn, "N" + std::to_string(i));
    EXPECT_EQ(sw.received(),
              std::vector<std::string>{cam_datagram({1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                                    {10, 11, 12, 13, 14, 15, 16, 17}, "m")});
    EXPECT_EQ(replies(), std::vector<std::string>{reply("m", "ok")});
}

TEST_F(socket_opt_camlist, RefusedListsLeaveTheTableAlone) {
    switch_peer sw;
    attach(sw);
    // Two records are marked before the copy is taken, so clearing the table would be noticed as
    // well as filling it.
    server_set_ipc_info[0].port = 77;
    strcpy(server_set_ipc_info[1].devicesn, "keep");
    const std::string before = table_bytes();

    std::string too_long = camlist_payload("big", {camera(1, 1, 1, 1)});
    // Blanks between the array's bracket and its first object are valid JSON, so the text grows to
    // exactly 2048 characters without becoming malformed. Only its length can then be the reason
    // for refusal.
    too_long.insert(too_long.find("[{") + 1, 2048 - too_long.size(), ' ');
    ASSERT_EQ(too_long.size(), 2048u);
    struct row_t {
        const char *name;
        std::string payload;
        const char *request_id;
    };
    // The first three rows are answered with their own request id. The overlong payload gets a
    // reply with an empty id, so its id is not picked up even though it stands near the start.
    const row_t rows[] = {
        {"bad JSON", "{[dev][j1][camlist:{\"camlist\":[{\"port\":}]}", "j1"},
        {"no camlist", "{[dev][j2][camlist:{\"cameras\":[{\"port\":1}]}", "j2"},
        {"no value", "{[dev][j3]}", "j3"},
        {"2048 characters", too_long, ""},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        run(r.payload);
        EXPECT_EQ(replies(), std::vector<std::string>{reply(r.request_id, "fail")});
        EXPECT_EQ(table_bytes(), before);
    }
    // Checked once after the loop, this covers all four rows: a refused list reaches neither the
    // switch nor the history.
    EXPECT_TRUE(sw.received(50).empty());
    EXPECT_TRUE(history_texts().empty());
}

TEST_F(socket_opt_camlist, PayloadOf2047CharactersIsParsed) {
    std::string p = camlist_payload("ok47", {camera(1, 1, 1, 1, "P")});
    // This is the other side of the 2048 limit, padded in the same way: one character less and the
    // list is accepted.
    p.insert(p.find("[{") + 1, 2047 - p.size(), ' ');
    ASSERT_EQ(p.size(), 2047u);
    run(p);
    EXPECT_STREQ(server_set_ipc_info[0].devicesn, "P");
    EXPECT_EQ(replies(), std::vector<std::string>{reply("ok47", "ok")});
}

TEST_F(socket_opt_camlist, SwitchSendFailureOrNoSocket) {
    // No socket is attached, so there is nothing to send and the command counts as done.
    run(camlist_payload("n1", {camera(1, 1, 1, 1, "S")}));
    EXPECT_EQ(replies(), std::vector<std::string>{reply("n1", "ok")}) << "no switch socket";

    // A local datagram socket cannot send to an IPv4 destination, so the send fails without any
    // network trouble being needed.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    snprintf(socket_switch.ip, sizeof(socket_switch.ip), "127.0.0.1");
    socket_switch.port = 7778;
    socket_link_set_sock(&socket_switch, s);
    run(camlist_payload("n2", {camera(2, 0, 0, 0, "T")}));
    EXPECT_STREQ(server_set_ipc_info[0].devicesn, "T") << "the table is replaced all the same";
    // The camera is not watched and has no reset or delay, yet the reply is fail, so the datagram
    // is sent even when all slots are 0.
    EXPECT_EQ(replies(), std::vector<std::string>{reply("n2", "fail")});
    EXPECT_EQ(socket_link_sock(&socket_switch), -1);
}

// These tests use only the table and its file, so they skip the queue, history and switch link set
// up by cmd_test.
class socket_opt_ipc_file : public core_box_test {};

TEST_F(socket_opt_ipc_file, FileLoadsVerbatim) {
    server_set_ipc_info_t rec = {};
    strcpy(rec.devicesn, "FILE-SN");
    strcpy(rec.pdip, "192.168.0.64");
    rec.port = 6;
    rec.traffic = 800;
    rec.startDetection = 1;
    rec.delaySec = 15;
    // The file is a plain memory image of the records, here of just the first one. A change to the
    // record's layout therefore changes the file format too.
    write_file(IPC_CONFIG_PATH, std::string(reinterpret_cast<const char *>(&rec), sizeof(rec)));
    // The fill is neither zero nor file content, so it shows that loading also clears the seven
    // records the short file does not cover.
    memset(server_set_ipc_info, 0xAB, sizeof(server_set_ipc_info));
    ipc_info_init();
    EXPECT_EQ(memcmp(&server_set_ipc_info[0], &rec, sizeof(rec)), 0);
    const std::string rest(reinterpret_cast<const char *>(&server_set_ipc_info[1]), 7 * sizeof(rec));
    EXPECT_EQ(rest, std::string(7 * sizeof(rec), '\0'));

    // A longer file fills the table and nothing beyond it.
    std::string big(2000, '\x11');
    write_file(IPC_CONFIG_PATH, big);
    ipc_info_init();
    // The last record comes from the file as well: two bytes of 0x11 read as 0x1111.
    EXPECT_EQ(server_set_ipc_info[7].delaySec, 0x1111);
}

TEST_F(socket_opt_ipc_file, NoFileLeavesTheTableZeroAndSaysNothing) {
    // With the table filled first, the zeros checked below must come from ipc_info_init() itself,
    // even when there is no file to read.
    memset(server_set_ipc_info, 0xAB, sizeof(server_set_ipc_info));
    // Output is captured because a missing file must not print anything.
    testing::internal::CaptureStdout();
    ipc_info_init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string all(reinterpret_cast<const char *>(server_set_ipc_info), sizeof(server_set_ipc_info));
    EXPECT_EQ(all, std::string(sizeof(server_set_ipc_info), '\0'));
    EXPECT_EQ(ipc_conf_setting_update(0), -1);
}

TEST(socket_opt_ipc, TrafficGoesToEveryRecordOfThePort) {
    memset(server_set_ipc_info, 0, sizeof(server_set_ipc_info));
    // Two records share port 5 and the others stay at port 0, so the loop shows that the update
    // does not stop at the first match and leaves other ports alone.
    server_set_ipc_info[1].port = 5;
    server_set_ipc_info[4].port = 5;
    ipc_info_set_traffic(5, 8000);
    for (int i = 0; i < IPC_INFO_COUNT; i++) {
        server_set_ipc_info_t r;
        ASSERT_EQ(ipc_info_get(i, &r), 0);
        EXPECT_EQ(r.traffic, i == 1 || i == 4 ? 8000 : 0) << i;
    }
    server_set_ipc_info_t r;
    // Valid indexes are 0 to 7. One past the end and one below the start are both refused with -1.
    EXPECT_EQ(ipc_info_get(8, &r), -1);
    EXPECT_EQ(ipc_info_replace(-1, &r), -1);
}

}  // namespace
