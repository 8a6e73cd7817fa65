// What Home Assistant and an operator see of a box: the log lines, the discovery messages, the
// breaker's measured voltage, the names and areas of the devices file.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_creds.h"
#include "bridge_discovery.h"
#include "bridge_ops.h"
#include "bridge_proto.h"
#include "bridge_state.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(BridgeLog, EachLineStartsWithItsUtcTime) {
    char path[] = "/tmp/bridge-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const int saved = dup(STDERR_FILENO);
    // The swap is made on the descriptor, so it catches output however it is written. Until stderr
    // is put back, only the two log calls may write there, as exactly two lines are expected.
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
    const time_t before = time(nullptr);
    log_event("info", "login", {{"device", "00-00-00-00-00-01"}, {"source", "192.168.1.10"}});
    log_event("warn", "login_refused", {{"reason", "unknown device"}});
    const time_t after = time(nullptr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    const std::string text = slurp(path);
    unlink(path);
    // A value is either quoted or a run without blanks. The milliseconds stay outside the first
    // group, which is parsed as a time below.
    const std::regex line(
        R"(ts=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z level=(\w+) event=(\w+)( [a-z_]+=("[^"]*"|\S+))*)");
    std::istringstream lines(text);
    std::string l;
    int n = 0;
    while (std::getline(lines, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        tm t{};
        ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &t), nullptr);
        // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
        const time_t at = timegm(&t);
        // Both sides are whole seconds: a line logged at 12:00:00.900 counts as 12:00:00 and still
        // is not earlier than a start taken in that second.
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
        n++;
    }
    EXPECT_EQ(n, 2);
    // A value with a blank in it has to be quoted, or a reader would split it into two fields.
    EXPECT_NE(text.find(" level=warn event=login_refused reason=\"unknown device\"\n"), std::string::npos)
        << text;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The pointer owns the whole tree, and items looked up in it are valid only as long as it lives.
// Text that is not JSON gives a null pointer.
json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// Gives any member as text for comparing: strings without quotes, other values as compact JSON. A
// missing member reads "(none)", which keeps it apart from an empty string; the number 230 and the
// string "230" look alike.
std::string member_text(const cJSON *obj, const char *name) {
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (m == nullptr) return "(none)";
    if (cJSON_IsString(m)) return m->valuestring;
    // cJSON allocates the printed text, so it is copied and then released with cJSON_free.
    char *t = cJSON_PrintUnformatted(m);
    std::string out = t;
    cJSON_free(t);
    return out;
}

TEST(BridgeBreaker, TheMeasuredVoltageWhereverZ1StandsInTheReport) {
    struct case_t {
        const char *report;
        const char *voltage, *sent;
    };
    // The voltage is the seventh field of Z1, between the # signs. When other items come before Z1
    // the value is sent one too high, so 231 is stored as 230 and 1 as 0, with the raw value kept
    // beside it.
    const case_t cases[] = {
        {"Z1:1#0#0#0#0#0.07#230#0#0#0#0#0#0#0,ST:9", "230", "230"},          // first: as measured
        {"S1:25.3,Z1:1#0#0#0#0#0.07#231#0#0#0#0#0#0#0,ST:9", "230", "231"},  // after others: plus 1
        {"S8:114.046E,22.321N,Z1:1#0#0#0#0#0.07#1#0#0#0#0#0#0#0", "0", "1"},
        {"S2:50,Z1:0#0#0#0#0#0.00##0#0#0#0#0#0#0", "", ""},  // no number: left as sent
    };
    for (const case_t &c : cases) {
        // The state is held in a variable because the breaker item points into its tree.
        const json_ptr state = parse(state_merge("{}", c.report));
        const cJSON *b = cJSON_GetObjectItemCaseSensitive(state.get(), "breaker");
        ASSERT_NE(b, nullptr) << c.report;
        EXPECT_EQ(member_text(b, "voltage"), c.voltage) << c.report;
        EXPECT_EQ(member_text(b, "voltage_sent"), c.sent) << c.report;
    }
    // A later report without Z1 leaves the breaker as it was.
    const std::string st =
        state_merge(state_merge("{}", "S1:25.3,Z1:1#0#0#0#0#0.07#231#0#0#0#0#0#0#0"), "ST:10");
    // It must still be 230, not 229: the correction belongs to reading a report and may not be
    // applied again to the stored state.
    EXPECT_EQ(member_text(cJSON_GetObjectItemCaseSensitive(parse(st).get(), "breaker"), "voltage"), "230");
}

// PREFIX/COMPONENT/NODE/OBJECT/config
std::vector<std::string> topic_levels(const std::string &topic) {
    // Splitting at the slashes puts the component at index 1, the node at 2 and the object at 3.
    std::vector<std::string> out;
    std::istringstream in(topic);
    for (std::string level; std::getline(in, level, '/');) out.push_back(level);
    return out;
}

std::map<std::string, json_ptr> by_object(const std::vector<discovery_msg_t> &msgs) {
    // emplace keeps the first entry for a key, so two messages with the same object leave the map
    // smaller than the list. A topic with fewer than four levels makes at() throw, which fails the
    // test.
    std::map<std::string, json_ptr> out;
    for (const discovery_msg_t &m : msgs) out.emplace(topic_levels(m.topic).at(3), parse(m.payload));
    return out;
}

TEST(BridgeDiscovery, EntityIdsClassesAndUnitsAsHomeAssistantReadsThem) {
    const auto msgs = discovery_messages("homeassistant", "boxes", "00-00-00-00-00-01", "1.1.1.1");
    const auto ents = by_object(msgs);
    // Equal sizes prove that no object id occurs twice for the device.
    ASSERT_EQ(ents.size(), msgs.size());
    for (const discovery_msg_t &m : msgs) {
        const std::vector<std::string> t = topic_levels(m.topic);
        const std::string &component = t.at(1), &object = t.at(3);
        const cJSON *e = ents.at(object).get();
        EXPECT_EQ(member_text(e, "unique_id"), "boxbridge_00-00-00-00-00-01_" + object);
        // The documented entity id: the platform, the unique id with underscores for its dashes.
        EXPECT_EQ(member_text(e, "default_entity_id"), component + ".boxbridge_00_00_00_00_00_01_" + object);
        // The entity id is proposed through default_entity_id alone, so no message may carry
        // object_id as well.
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(e, "object_id"), nullptr) << m.topic;
        // Every sensor is a number Home Assistant graphs and keeps statistics of.
        if (component == "sensor") {
            EXPECT_NE(member_text(e, "state_class"), "(none)") << m.topic;
        }
    }
    struct want_t {
        const char *object, *device_class, *unit, *state_class;
    };
    // "(none)" asks that the key be absent, not merely empty.
    const want_t wants[] = {
        {"light", "(none)", "(none)", "measurement"},     // the box's own level, not lux
        {"uptime", "duration", "s", "total_increasing"},  // back to 0 at each boot
        {"lamp", "(none)", "(none)", "(none)"},           // an output: On/Off
        {"breaker_voltage", "voltage", "V", "measurement"},
        {"temperature", "temperature", "°C", "measurement"},
    };
    for (const want_t &w : wants) {
        const cJSON *e = ents.at(w.object).get();
        EXPECT_EQ(member_text(e, "device_class"), w.device_class) << w.object;
        EXPECT_EQ(member_text(e, "unit_of_measurement"), w.unit) << w.object;
        EXPECT_EQ(member_text(e, "state_class"), w.state_class) << w.object;
    }
    EXPECT_EQ(member_text(ents.at("uptime").get(), "entity_category"), "diagnostic");
}

TEST(BridgeDiscovery, TheLightLevelsMessageWhole) {
    const auto msgs = discovery_messages("homeassistant", "boxes", "00-00-00-00-00-01", "1.1.1.1",
                                         {"Pump station 7", "North yard"});
    const auto m = std::find_if(msgs.begin(), msgs.end(), [](const discovery_msg_t &d) {
        return d.topic == "homeassistant/sensor/00-00-00-00-00-01/light/config";
    });
    ASSERT_NE(m, msgs.end());
    // The payload is compared as text, so a change in the order of its members or in its spacing
    // fails here even though the JSON would mean the same.
    EXPECT_EQ(m->payload,
              R"({"name":"Light level","unique_id":"boxbridge_00-00-00-00-00-01_light",)"
              R"("default_entity_id":"sensor.boxbridge_00_00_00_00_00_01_light",)"
              R"("state_topic":"boxes/00-00-00-00-00-01/state","value_template":"{{ value_json.light }}",)"
              R"("state_class":"measurement","icon":"mdi:brightness-5",)"
              R"("availability_topic":"boxes/00-00-00-00-00-01/online","payload_available":"1",)"
              R"("payload_not_available":"0","device":{"identifiers":["boxbridge_00-00-00-00-00-01"],)"
              R"("name":"Pump station 7","suggested_area":"North yard","model":"outdoor equipment box",)"
              R"("sw_version":"1.1.1.1"}})");
}

TEST(BridgeDiscovery, TheDeviceNamedAndPlacedByItsLabel) {
    const auto plain = by_object(discovery_messages("homeassistant", "boxes", "00-00-00-00-00-07", ""));
    const cJSON *dev = cJSON_GetObjectItemCaseSensitive(plain.at("door").get(), "device");
    // With no label the name falls back to the word Box and the device number, and no area is
    // suggested.
    EXPECT_EQ(member_text(dev, "name"), "Box 00-00-00-00-00-07");
    EXPECT_EQ(member_text(dev, "suggested_area"), "(none)");
    const auto named = by_object(discovery_messages("homeassistant", "boxes", "00-00-00-00-00-07", "",
                                                    {"Pump station \"Süd\"", "North yard"}));
    // Every entity repeats the device block, so each must carry the same label. Parsing undoes the
    // escapes, so equality also shows that the quotes and the umlaut came through the payload
    // whole.
    for (const auto &[object, e] : named) {
        dev = cJSON_GetObjectItemCaseSensitive(e.get(), "device");
        EXPECT_EQ(member_text(dev, "name"), "Pump station \"Süd\"") << object;
        EXPECT_EQ(member_text(dev, "suggested_area"), "North yard") << object;
        // The ids stay those of the device number.
        EXPECT_EQ(member_text(e.get(), "unique_id"), "boxbridge_00-00-00-00-00-07_" + object);
    }
    const auto odd = by_object(discovery_messages("ha", "p", "A.b:C", ""));
    // Entity ids take only lower-case letters, digits and underscores: A.b:C becomes a_b_c.
    EXPECT_EQ(member_text(odd.at("door").get(), "default_entity_id"), "binary_sensor.boxbridge_a_b_c_door");
}

// Returns the path of a new file holding the text, which the caller has to unlink. A short write
// counts as failure and gives an empty path.
std::string temp_file(const std::string &text) {
    char path[] = "/tmp/bridge-devices-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok ? path : "";
}

// No password is checked against this hash; it only gives the lines the argon2id form that load()
// expects.
const char HASH[] = "$argon2id$v=19$m=8192,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";

TEST(BridgeCredentials, NamesAndAreasAfterTheHash) {
    const std::string h = HASH;
    // The four lines hold no label, a bare word as name, two quoted fields with escaped quotes and
    // two blanks between them, and an empty name that lets an area stand alone.
    const std::string file = temp_file("# devices\n00-00-00-00-00-01 " + h +
                                       "\n"
                                       "00-00-00-00-00-02 " +
                                       h +
                                       " Kiosk\n"
                                       "00-00-00-00-00-03 " +
                                       h +
                                       " \"Pump station \\\"S\u00fcd\\\"\"  \"North yard\"\n"
                                       "00-00-00-00-00-04 " +
                                       h + " \"\" Depot\n");
    credentials c;
    std::string why;
    ASSERT_TRUE(c.load(file, why)) << why;
    EXPECT_EQ(c.size(), 4u);
    // The last entry is a device the file does not have: asking for its label gives empty fields,
    // not an error.
    const std::map<std::string, std::pair<std::string, std::string>> want{
        {"00-00-00-00-00-01", {"", ""}},
        {"00-00-00-00-00-02", {"Kiosk", ""}},
        {"00-00-00-00-00-03", {"Pump station \"S\u00fcd\"", "North yard"}},
        {"00-00-00-00-00-04", {"", "Depot"}},
        {"00-00-00-00-00-09", {"", ""}},
    };
    for (const auto &[dev, w] : want) {
        EXPECT_EQ(c.label(dev).name, w.first) << dev;
        EXPECT_EQ(c.label(dev).area, w.second) << dev;
    }
    unlink(file.c_str());
    // Lines a bridge refuses to start with, rather than show a box under a mangled name.
    for (const std::string &rest :
         {std::string(" \"open quote"), std::string(" a b c"), std::string(" \"a\"b"),
          std::string(" bell\x07"), std::string(" \xc3("), std::string(" \xed\xa0\x80"),
          std::string(" ") + std::string(LABEL_MAX + 1, 'x')}) {
        // In order: an unclosed quote, three fields, text right after a closing quote, a control
        // byte, a broken UTF-8 pair, a surrogate written as UTF-8, and a name one past LABEL_MAX.
        const std::string bad = temp_file("00-00-00-00-00-01 " + h + rest + "\n");
        credentials k;
        EXPECT_FALSE(k.load(bad, why)) << rest;
        // The message must name the line and say that the label is at fault, not the hash before
        // it.
        EXPECT_NE(why.find(":1: a name and an area"), std::string::npos) << why;
        unlink(bad.c_str());
    }
}

TEST(BridgeCredentials, AddingADeviceWritesAndKeepsItsLabel) {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/bridge-test-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/devices";
    std::string why;
    // The name holds a backslash and quotes, the two characters that need escaping in a quoted
    // field, so the comparison after loading tests writing and reading together.
    const device_label_t label{"Gate \\ \"B\"", "Yard 2"};
    ASSERT_EQ(credentials_add(file, "00-00-00-00-00-01", "first", why, &label), 0) << why;
    ASSERT_EQ(credentials_add(file, "00-00-00-00-00-02", "second", why), 0) << why;
    // Leaving out the label means keep the one on file, not clear it; otherwise each password
    // change would lose the box's name.
    ASSERT_EQ(credentials_add(file, "00-00-00-00-00-01", "renewed", why), 0) << why;  // a new password only
    credentials c;
    ASSERT_TRUE(c.load(file, why)) << why;
    EXPECT_EQ(c.label("00-00-00-00-00-01").name, label.name);
    EXPECT_EQ(c.label("00-00-00-00-00-01").area, label.area);
    EXPECT_EQ(c.check("00-00-00-00-00-01", "renewed"), credentials::verdict::ok);
    EXPECT_EQ(c.label("00-00-00-00-00-02").name, "");
    const device_label_t bad{"line\nbreak", ""};
    // A line break would split the entry in two, so the label is refused with 1.
    EXPECT_EQ(credentials_add(file, "00-00-00-00-00-02", "x", why, &bad), 1);
    unlink(file.c_str());
    // rmdir removes only an empty folder, so the file has to go first.
    rmdir(dir.c_str());
}

}  // namespace
