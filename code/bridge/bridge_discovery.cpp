// Home Assistant discovery messages of a box, from a table of its entities.
#include "bridge_discovery.h"

#include <cjson/cJSON.h>

#include <array>
#include <memory>

#include "bridge_state.h"

namespace {

struct entity_t {
    const char *component;  // sensor, binary_sensor, switch
    const char *object;     // the state member it shows
    const char *name;
    const char *device_class;  // nullptr: none
    const char *unit;          // nullptr: none
    const char *state_class;   // sensors: how Home Assistant keeps its statistics
    const char *icon;          // nullptr: the device class's own
    bool diagnostic;           // shown apart from the box's readings
    const char *value;         // value_template: a member of the state JSON, Jinja
    const char *command;       // switches: "type:T,index:I" of message 123
};

// The light level is the box's own figure from its ADC (raw x scale / 10 x 0.7), not lux: a
// number without a unit. The cabinet lamp is an output the box switches, shown On/Off (the light
// class would say "light detected"). The uptime restarts at 0 with each boot.
constexpr std::array ENTITIES{
    entity_t{"sensor", "temperature", "Temperature", "temperature", "°C", "measurement", nullptr, false,
             "{{ value_json.temperature }}", nullptr},
    entity_t{"sensor", "humidity", "Humidity", "humidity", "%", "measurement", nullptr, false,
             "{{ value_json.humidity }}", nullptr},
    entity_t{"sensor", "light", "Light level", nullptr, nullptr, "measurement", "mdi:brightness-5", false,
             "{{ value_json.light }}", nullptr},
    entity_t{"sensor", "uptime", "Uptime", "duration", "s", "total_increasing", nullptr, true,
             "{{ value_json.uptime }}", nullptr},
    entity_t{"sensor", "breaker_current", "Breaker current", "current", "A", "measurement", nullptr, false,
             "{{ value_json.breaker.current }}", nullptr},
    entity_t{"sensor", "breaker_voltage", "Breaker voltage", "voltage", "V", "measurement", nullptr, false,
             "{{ value_json.breaker.voltage }}", nullptr},
    entity_t{"sensor", "breaker_leakage", "Leakage current", "current", "mA", "measurement", nullptr, false,
             "{{ value_json.breaker.leakage_ma }}", nullptr},
    entity_t{"binary_sensor", "door", "Door", "door", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.door else 'OFF' }}", nullptr},
    entity_t{"binary_sensor", "water", "Water", "moisture", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.water else 'OFF' }}", nullptr},
    entity_t{"binary_sensor", "lamp", "Cabinet lamp", nullptr, nullptr, nullptr, "mdi:lightbulb", false,
             "{{ 'ON' if value_json.lamp else 'OFF' }}", nullptr},
    entity_t{"binary_sensor", "fan", "Fan", "running", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.fan else 'OFF' }}", nullptr},
    entity_t{"switch", "dc12_1", "DC 12 V output 1", "outlet", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.dc12_1 else 'OFF' }}", "type:1,index:0"},
    entity_t{"switch", "dc12_2", "DC 12 V output 2", "outlet", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.dc12_2 else 'OFF' }}", "type:1,index:1"},
    entity_t{"switch", "dc12_3", "DC 12 V output 3", "outlet", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.dc12_3 else 'OFF' }}", "type:1,index:2"},
    entity_t{"switch", "ac24_1", "AC 24 V output 1", "outlet", nullptr, nullptr, nullptr, false,
             "{{ 'ON' if value_json.ac24_1 else 'OFF' }}", "type:0,index:0"},
};

// Discovery topics take [a-zA-Z0-9_-] as node and object ids.
std::string topic_id(const std::string &s) {
    std::string out = s;
    for (char &ch : out) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '_';
        if (!ok) ch = '_';
    }
    return out;
}

// An entity id's object part as Home Assistant forms it: lower case letters, digits and single
// underscores between them.
std::string entity_slug(const std::string &s) {
    std::string out;
    for (char ch : s) {
        const char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string command_payload(const char *fields, int value) {
    return json_object(
        {{"id", 123}, {"request", "ha"}, {"fields", fields + (",value:" + std::to_string(value))}});
}

}  // namespace

std::vector<discovery_msg_t> discovery_messages(const std::string &discovery_prefix,
                                                const std::string &topic_prefix, const std::string &device,
                                                const std::string &version, const device_label_t &label) {
    std::vector<discovery_msg_t> out;
    const std::string node = topic_id(device);
    const std::string base = topic_prefix + "/" + device + "/";
    for (const entity_t &e : ENTITIES) {
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> obj(cJSON_CreateObject(), cJSON_Delete);
        cJSON *o = obj.get();
        const std::string uid = "boxbridge_" + node + "_" + e.object;
        cJSON_AddStringToObject(o, "name", e.name);
        cJSON_AddStringToObject(o, "unique_id", uid.c_str());
        // The whole entity id, platform included, as current versions take it.
        cJSON_AddStringToObject(o, "default_entity_id",
                                (std::string(e.component) + "." + entity_slug(uid)).c_str());
        cJSON_AddStringToObject(o, "state_topic", (base + "state").c_str());
        cJSON_AddStringToObject(o, "value_template", e.value);
        if (e.device_class != nullptr) cJSON_AddStringToObject(o, "device_class", e.device_class);
        if (e.unit != nullptr) cJSON_AddStringToObject(o, "unit_of_measurement", e.unit);
        if (e.state_class != nullptr) cJSON_AddStringToObject(o, "state_class", e.state_class);
        if (e.icon != nullptr) cJSON_AddStringToObject(o, "icon", e.icon);
        if (e.diagnostic) cJSON_AddStringToObject(o, "entity_category", "diagnostic");
        if (e.command != nullptr) {
            cJSON_AddStringToObject(o, "command_topic", (base + "command").c_str());
            cJSON_AddStringToObject(o, "payload_on", command_payload(e.command, 1).c_str());
            cJSON_AddStringToObject(o, "payload_off", command_payload(e.command, 0).c_str());
            cJSON_AddStringToObject(o, "state_on", "ON");
            cJSON_AddStringToObject(o, "state_off", "OFF");
            cJSON_AddNumberToObject(o, "qos", 1);
        } else if (std::string(e.component) == "binary_sensor") {
            cJSON_AddStringToObject(o, "payload_on", "ON");
            cJSON_AddStringToObject(o, "payload_off", "OFF");
        }
        cJSON_AddStringToObject(o, "availability_topic", (base + "online").c_str());
        cJSON_AddStringToObject(o, "payload_available", "1");
        cJSON_AddStringToObject(o, "payload_not_available", "0");
        cJSON *dev = cJSON_AddObjectToObject(o, "device");
        cJSON *ids = cJSON_AddArrayToObject(dev, "identifiers");
        cJSON_AddItemToArray(ids, cJSON_CreateString(("boxbridge_" + node).c_str()));
        cJSON_AddStringToObject(dev, "name", (label.name.empty() ? "Box " + device : label.name).c_str());
        if (!label.area.empty()) cJSON_AddStringToObject(dev, "suggested_area", label.area.c_str());
        cJSON_AddStringToObject(dev, "model", "outdoor equipment box");
        if (!version.empty()) cJSON_AddStringToObject(dev, "sw_version", version.c_str());
        out.push_back(
            {discovery_prefix + "/" + e.component + "/" + node + "/" + e.object + "/config", json_print(o)});
    }
    return out;
}
