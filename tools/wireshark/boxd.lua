-- Wireshark dissectors for the box's two links:
--   boxcloud   the cloud link, framed text over TCP (server port 5678 by default)
--   boxswitch  the PoE switch link, datagrams over UDP (port 7778 by default)
-- Fields show what is on the wire and, where the box reads a payload in its own way (command
-- values cut to their buffers, the camera list completed before parsing, the breaker voltage
-- sent one higher), also what the box makes of it. Usage: tools/wireshark/README.md.

local CLOUD_PORT = 5678
local SWITCH_PORT = 7778

local HEAD_LEN = 16
local MAGIC = "<@#>"
local VERSION = "B001"
local RECV_MAX = 4095 -- the box's receive buffer; a longer frame makes it drop the link
local POWER_RECORD_LEN = 60

-- Printable ASCII for labels and columns; other bytes as \xNN.
local function safe(s)
    return (s:gsub("[^\32-\126]", function(c)
        return string.format("\\x%02x", c:byte())
    end))
end

-- Decimal value as the box converts a captured text: leading blanks and a sign, then digits;
-- no digits give 0; saturated at the 32-bit range.
local function box_int(s)
    local digits = s:match("^%s*([+-]?%d+)")
    local v = digits and tonumber(digits) or 0
    if v > 2147483647 then return 2147483647 end
    if v < -2147483648 then return -2147483648 end
    return v
end

-- Strict decimal integer, or nil.
local function dec(s)
    if s:match("^-?%d+$") then return tonumber(s) end
    return nil
end

local function decimal(s)
    if s:match("^-?%d+%.%d+$") or s:match("^-?%d+$") then return tonumber(s) end
    return nil
end

local ON_OFF = { [0] = "Off", [1] = "On" }
local RAISED = { [0] = "Cleared", [1] = "Raised" }

---------------------------------------------------------------------------------------------
-- Cloud link

local cloud = Proto("boxcloud", "Box cloud link")

local MSG = {
    [100] = "Login", [600] = "Login accepted or server keep-alive", [700] = "Login redirected",
    [106] = "Status report", [110] = "Alarm raised", [116] = "Alarm cleared",
    [130] = "Switch information", [131] = "Switch port records",
    [145] = "DC 12 V power record", [146] = "AC 24 V power record", [147] = "AC 220 V power record",
    [200] = "Command reply", [666] = "Keep-alive",
    [121] = "Set temperature thresholds", [122] = "Switch port command 0x20",
    [123] = "Power output", [124] = "Switch port command 0x10", [210] = "Camera list",
    [400] = "Restart breaker", [401] = "Reset box or switch", [403] = "Switch breaker off",
    [601] = "Firmware package URL", [602] = "Clip name part",
}

local OUTPUT_TYPES = { [0] = "AC 24 V", [1] = "DC 12 V", [2] = "AC 220 V" }
local RESET_VALUES = { [0] = "Reset the switch", [1] = "Reboot the box" }

local F = {
    magic = ProtoField.string("boxcloud.magic", "Magic"),
    version = ProtoField.string("boxcloud.version", "Version"),
    id = ProtoField.uint32("boxcloud.id", "Message id", base.DEC, MSG),
    length = ProtoField.uint32("boxcloud.length", "Payload length", base.DEC),
    payload = ProtoField.bytes("boxcloud.payload", "Payload"),
    text = ProtoField.string("boxcloud.text", "Text"),
    group = ProtoField.string("boxcloud.group", "Group"),
    device = ProtoField.string("boxcloud.device", "Device number"),
    request_id = ProtoField.string("boxcloud.request_id", "Request id"),
    result = ProtoField.string("boxcloud.result", "Result"),
    item = ProtoField.string("boxcloud.item", "Item"),
    item_key = ProtoField.string("boxcloud.item.key", "Key"),
    item_value = ProtoField.string("boxcloud.item.value", "Value"),
    read = ProtoField.none("boxcloud.read", "As the box reads it"),

    login_user = ProtoField.string("boxcloud.login.user", "User"),
    login_password = ProtoField.string("boxcloud.login.password", "Password"),
    login_version = ProtoField.string("boxcloud.login.version", "Software version"),

    temperature = ProtoField.double("boxcloud.report.temperature", "Temperature (degrees C)"),
    humidity = ProtoField.int32("boxcloud.report.humidity", "Humidity (%)"),
    light = ProtoField.double("boxcloud.report.light", "Light level"),
    door = ProtoField.int32("boxcloud.report.door", "Door", base.DEC, { [0] = "Closed", [1] = "Open" }),
    water = ProtoField.int32("boxcloud.report.water", "Water", base.DEC, { [0] = "Dry", [1] = "Water" }),
    lamp = ProtoField.int32("boxcloud.report.lamp", "Lamp", base.DEC, ON_OFF),
    longitude = ProtoField.string("boxcloud.report.longitude", "Longitude (NMEA dddmm.mm / 100)"),
    latitude = ProtoField.string("boxcloud.report.latitude", "Latitude (NMEA ddmm.mm / 100)"),
    dc_12v = {},
    ac_24v_1 = ProtoField.uint8("boxcloud.report.ac_24v_1", "ac_24v_1", base.DEC, ON_OFF),
    fan = ProtoField.int32("boxcloud.report.fan", "Fan", base.DEC, ON_OFF),
    key_code = ProtoField.string("boxcloud.report.key_code", "Key code"),
    uptime = ProtoField.int32("boxcloud.report.uptime", "Seconds since boot"),
    breaker = {},
    breaker_voltage_reading = ProtoField.int32("boxcloud.breaker.voltage_reading", "Breaker voltage"),

    alarm = ProtoField.string("boxcloud.alarm", "Alarm"),
    alarm_state = ProtoField.int32("boxcloud.alarm.state", "State", base.DEC, RAISED),
    alarm_port = ProtoField.int32("boxcloud.alarm.port", "Switch port"),

    info_field = {},
    port_record = ProtoField.string("boxcloud.port", "Port record"),
    port_field = {},
    switch_info = ProtoField.string("boxcloud.info", "Switch information record"),

    power_channel = ProtoField.uint8("boxcloud.power.channel", "Channel"),
    power_present = ProtoField.uint8("boxcloud.power.present", "Present"),
    power_a = ProtoField.int16("boxcloud.power.reading_a", "Reading a"),
    power_b = ProtoField.int16("boxcloud.power.reading_b", "Reading b"),

    temp_high = ProtoField.int32("boxcloud.cmd.temperature_h", "High threshold"),
    temp_low = ProtoField.int32("boxcloud.cmd.temperature_l", "Low threshold"),
    cmd_port = ProtoField.int32("boxcloud.cmd.port", "Switch port"),
    cmd_value = ProtoField.int32("boxcloud.cmd.value", "Value"),
    output_type = ProtoField.int32("boxcloud.cmd.type", "Output type", base.DEC, OUTPUT_TYPES),
    output_index = ProtoField.int32("boxcloud.cmd.index", "Output index"),
    output_setting = ProtoField.string("boxcloud.cmd.output", "Output setting"),
    reset_value = ProtoField.int32("boxcloud.cmd.reset", "Reset", base.DEC, RESET_VALUES),

    camlist = ProtoField.string("boxcloud.camlist", "Camera list text"),
    camera = ProtoField.uint8("boxcloud.camera", "Camera slot"),
    camera_key = {},

    url = ProtoField.string("boxcloud.url", "Package URL"),
    clip_name = ProtoField.string("boxcloud.clip_name", "Clip name part"),
    redirect_address = ProtoField.string("boxcloud.redirect.address", "Address"),
    redirect_port = ProtoField.int32("boxcloud.redirect.port", "Port"),
}

for n = 1, 4 do
    F.dc_12v[n] = ProtoField.uint8("boxcloud.report.dc_12v_" .. n, "dc_12v_" .. n, base.DEC, ON_OFF)
end

-- The 14 fields of the breaker item Z1, in order.
local Z1 = {
    { "valid", "Reading valid" },
    { "over_current", "Over-current" },
    { "over_voltage", "Over-voltage" },
    { "overload", "Overload" },
    { "low_voltage", "Low voltage" },
    { "current", "Current (A)", "double" },
    { "voltage", "Voltage as sent" },
    { "leakage", "Leakage current (mA)" },
    { "curerr", "Over-current trips" },
    { "leakerr", "Leakage trips" },
    { "vinlerr", "Low input voltage count" },
    { "vinherr", "High input voltage count" },
    { "vinoff", "Input voltage lost count" },
    { "thunder", "Surge count" },
}
for n, z in ipairs(Z1) do
    local abbr = "boxcloud.breaker." .. z[1]
    F.breaker[n] = z[3] == "double" and ProtoField.double(abbr, z[2]) or ProtoField.int32(abbr, z[2])
end

-- Switch records as the box forwards them in 130 and 131: "/"-separated texts by position.
local INFO_COUNT, PORT_COUNT = 11, 26
local PORT_NAMES = { [1] = "Port number", [8] = "Traffic" }
for n = 1, INFO_COUNT do
    F.info_field[n] = ProtoField.string("boxcloud.info.f" .. n, "Field " .. n)
end
for n = 1, PORT_COUNT do
    F.port_field[n] = ProtoField.string("boxcloud.port.f" .. n, PORT_NAMES[n] or ("Field " .. n))
end

-- Keys of a camera object as the box stores them: strings, or numbers taken as integers
-- (low 16 bits where the table keeps 16).
local CAMERA_KEYS = {
    { "devicesn", "s" }, { "deviceesn", "s" }, { "pdip", "s" }, { "port", 16 },
    { "manufacturer", "s" }, { "model", "s" }, { "pdtype", 32 }, { "trigger", "s" },
    { "mintraffic", 32 }, { "maxtraffic", 32 }, { "startDetection", 16 }, { "resetPoe", 16 },
    { "delaySec", 16 },
}
for _, k in ipairs(CAMERA_KEYS) do
    local abbr = "boxcloud.camera." .. k[1]
    F.camera_key[k[1]] = k[2] == "s" and ProtoField.string(abbr, k[1]) or ProtoField.int32(abbr, k[1])
end

local function field_list(t, out)
    for _, v in pairs(t) do
        if type(v) == "table" then field_list(v, out) else out[#out + 1] = v end
    end
    return out
end
cloud.fields = field_list(F, {})

local E = {
    bad_magic = ProtoExpert.new("boxcloud.bad_magic", "Bad magic: the box discards the frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_version = ProtoExpert.new("boxcloud.bad_version", "Bad version: the box discards the frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_long = ProtoExpert.new("boxcloud.too_long", "Payload length over 4095: the box drops the link",
        expert.group.MALFORMED, expert.severity.ERROR),
    truncated = ProtoExpert.new("boxcloud.truncated", "Frame runs past the captured data",
        expert.group.MALFORMED, expert.severity.ERROR),
    no_frame = ProtoExpert.new("boxcloud.no_frame", "Data without a frame header",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_record = ProtoExpert.new("boxcloud.bad_record", "Power record is not 60 bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_payload = ProtoExpert.new("boxcloud.bad_payload", "Payload does not follow the message's grammar",
        expert.group.MALFORMED, expert.severity.WARN),
    unknown_id = ProtoExpert.new("boxcloud.unknown_id", "Message id the box does not use",
        expert.group.UNDECODED, expert.severity.WARN),
    box_reads = ProtoExpert.new("boxcloud.box_reads", "The box reads this differently",
        expert.group.PROTOCOL, expert.severity.NOTE),
    fail = ProtoExpert.new("boxcloud.fail", "Command failed",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
cloud.experts = { E.bad_magic, E.bad_version, E.too_long, E.truncated, E.no_frame, E.bad_record,
    E.bad_payload, E.unknown_id, E.box_reads, E.fail }

cloud.prefs.port = Pref.uint("TCP port", CLOUD_PORT, "The cloud server's TCP port")

-- A view of the payload text: the string s and the tvb offset of its first byte.
local function at(v, pos, len)
    return v.tvb(v.base + pos - 1, len)
end

-- Bracket groups "[...]" of a braced payload; each ends at its first "]", as the box scans.
local function groups(s)
    if s:sub(1, 1) ~= "{" then return nil end
    local out, pos = {}, 2
    while s:sub(pos, pos) == "[" do
        local close = s:find("]", pos + 1, true)
        if not close then return nil end
        out[#out + 1] = { pos = pos + 1, len = close - pos - 1, text = s:sub(pos + 1, close - 1) }
        pos = close + 1
    end
    if #out == 0 or s:sub(pos) ~= "}" then return nil end
    return out
end

-- Items "K:V,K:V" of a group; a piece without ":" belongs to the item before it (the GPS
-- item's value holds a comma).
local function items(g)
    local out = {}
    if g.len == 0 then return out end
    local start = 1
    while start <= g.len + 1 do
        local comma = g.text:find(",", start, true) or (g.len + 1)
        local piece = g.text:sub(start, comma - 1)
        if piece:find(":", 1, true) or #out == 0 then
            out[#out + 1] = { pos = g.pos + start - 1, len = comma - start }
        else
            local last = out[#out]
            last.len = g.pos + comma - 1 - last.pos
        end
        start = comma + 1
    end
    return out
end

local function add_groups(v, tree, gs, names)
    for n, g in ipairs(gs) do
        local f = names[n] or F.group
        tree:add(f, at(v, g.pos, g.len))
    end
end

-- Adds an item with its key and value; returns the subtree, key, value and the value's position.
local function add_item(v, tree, it)
    local text = v.s:sub(it.pos, it.pos + it.len - 1)
    local colon = text:find(":", 1, true)
    local sub = tree:add(F.item, at(v, it.pos, it.len))
    local key, value, vpos = text, "", it.pos + it.len
    if colon then
        key, value, vpos = text:sub(1, colon - 1), text:sub(colon + 1), it.pos + colon
    end
    sub:add(F.item_key, at(v, it.pos, #key))
    sub:add(F.item_value, at(v, vpos, #value))
    return sub, key, value, vpos
end

-- A typed field from an item's text; parse is dec or decimal.
local function add_number(tree, field, range, text, parse)
    local n = (parse or dec)(text)
    if n then
        tree:add(field, range, n)
    else
        tree:add_proto_expert_info(E.bad_payload, "not a decimal number: " .. safe(text))
    end
end

local function breaker_item(v, tree, value, vpos, first)
    local n, start = 0, 1
    while start <= #value + 1 do
        local hash = value:find("#", start, true) or (#value + 1)
        n = n + 1
        local text = value:sub(start, hash - 1)
        local range = at(v, vpos + start - 1, #text)
        if n <= #Z1 then
            if n == 6 then
                add_number(tree, F.breaker[n], range, text, decimal)
            else
                add_number(tree, F.breaker[n], range, text)
            end
            if n == 7 and dec(text) then
                -- The box sends the voltage one higher when Z1 follows other items.
                local reading = first and dec(text) or dec(text) - 1
                tree:add(F.breaker_voltage_reading, range, reading):set_generated()
            end
        end
        start = hash + 1
    end
    if n ~= #Z1 then
        tree:add_proto_expert_info(E.bad_payload, string.format("%d breaker fields, not 14", n))
    end
end

-- Eight output digits: S9 ends with dc_12v_4 .. dc_12v_1, SA with ac_24v_1.
local function outputs_item(v, tree, key, value, vpos)
    if not value:match("^%d%d%d%d%d%d%d%d$") then
        tree:add_proto_expert_info(E.bad_payload, "not eight digits (a setting above 9 widens the item)")
        return
    end
    if key == "S9" then
        for n = 1, 4 do
            local p = 9 - n
            tree:add(F.dc_12v[n], at(v, vpos + p - 1, 1), tonumber(value:sub(p, p)))
        end
    else
        tree:add(F.ac_24v_1, at(v, vpos + 7, 1), tonumber(value:sub(8, 8)))
    end
end

local REPORT_INT = { S2 = F.humidity, S4 = F.door, S5 = F.water, S6 = F.lamp, SC = F.fan, ST = F.uptime }

local function report_item(v, tree, n, it)
    local sub, key, value, vpos = add_item(v, tree, it)
    local range = at(v, vpos, #value)
    if REPORT_INT[key] then
        add_number(sub, REPORT_INT[key], range, value)
    elseif key == "S1" then
        add_number(sub, F.temperature, range, value, decimal)
    elseif key == "S3" then
        add_number(sub, F.light, range, value, decimal)
    elseif key == "S8" then
        local comma = value:find(",", 1, true)
        if comma then
            sub:add(F.longitude, at(v, vpos, comma - 1))
            sub:add(F.latitude, at(v, vpos + comma, #value - comma))
        end
    elseif key == "S9" or key == "SA" then
        outputs_item(v, sub, key, value, vpos)
    elseif key == "SP" then
        sub:add(F.key_code, range)
    elseif key == "Z1" then
        breaker_item(v, sub, value, vpos, n == 1)
    else
        sub:add_proto_expert_info(E.bad_payload, "unknown report item")
    end
    return key
end

local ALARM_NAMES = {
    S1 = "temperature outside its limits", S4 = "door open", S5 = "water", SF = "mains power lost",
    W1 = "switch port alarm W1", W2 = "switch port alarm W2",
}

local function alarm_item(v, tree, it)
    local sub, key, value, vpos = add_item(v, tree, it)
    local name, port = key, nil
    local at_sign = key:find("@", 1, true)
    if at_sign then name, port = key:sub(1, at_sign - 1), key:sub(at_sign + 1) end
    local a = sub:add(F.alarm, at(v, it.pos, #name))
    a:append_text(" (" .. (ALARM_NAMES[name] or "unknown") .. ")")
    if port then add_number(sub, F.alarm_port, at(v, it.pos + at_sign, #port), port) end
    add_number(sub, F.alarm_state, at(v, vpos, #value), value)
    return key .. ":" .. value
end

-- Messages from the box: "{[device][body]}".
local function box_message(v, tree, id, info)
    local gs = groups(v.s)
    if not gs or #gs < 2 then
        tree:add_proto_expert_info(E.bad_payload)
        return
    end
    if id == 200 then
        add_groups(v, tree, gs, { F.device, F.request_id, F.result })
        if #gs ~= 3 then tree:add_proto_expert_info(E.bad_payload, "a reply has three groups") end
        local result = gs[3] and gs[3].text or ""
        if result == "fail" then tree:add_proto_expert_info(E.fail) end
        info[#info + 1] = "[" .. safe(gs[2].text) .. "] " .. safe(result)
        return
    end
    tree:add(F.device, at(v, gs[1].pos, gs[1].len))
    add_groups(v, tree, { table.unpack(gs, 3) }, {})
    local body = gs[2]
    local its = items(body)
    if id == 100 then
        local names = { u = F.login_user, p = F.login_password, v = F.login_version }
        for _, it in ipairs(its) do
            local sub, key, value, vpos = add_item(v, tree, it)
            if names[key] then sub:add(names[key], at(v, vpos, #value)) end
        end
    elseif id == 106 then
        local keys = {}
        for n, it in ipairs(its) do keys[#keys + 1] = report_item(v, tree, n, it) end
        info[#info + 1] = table.concat(keys, ",")
    elseif id == 110 or id == 116 then
        local texts = {}
        for _, it in ipairs(its) do texts[#texts + 1] = alarm_item(v, tree, it) end
        info[#info + 1] = safe(table.concat(texts, ","))
    else
        for _, it in ipairs(its) do add_item(v, tree, it) end
    end
end

-- The box's scan of a command: skip the first group, take the request id (at most 31
-- characters), then each value after the next ":" up to "," (the last up to "]"), cut to
-- its width. A step that finds nothing ends the scan; the captures left empty read as "".
local function scan_command(s, widths)
    local pos = 1
    local function skip_not(c)
        local e = pos
        while e <= #s and s:sub(e, e) ~= c do e = e + 1 end
        if e == pos then return false end -- a %[ conversion needs one character
        pos = e
        return true
    end
    local function take(stop, width)
        local e = pos
        while e <= #s and e - pos < width and not stop:find(s:sub(e, e), 1, true) do e = e + 1 end
        if e == pos then return nil end
        local t = { pos = pos, len = e - pos, text = s:sub(pos, e - 1) }
        pos = e
        return t
    end
    local function lit(c)
        if s:sub(pos, pos) ~= c then return false end
        pos = pos + 1
        return true
    end
    local out = {}
    if not (skip_not("[") and lit("[") and skip_not("]") and skip_not("[") and lit("[")) then return out end
    out.request_id = take("]", 31)
    if not out.request_id then return out end
    for n, w in ipairs(widths) do
        if not (skip_not(":") and lit(":")) then break end
        out[n] = take(n == #widths and "]" or ",", w)
        if not out[n] then break end
    end
    return out
end

-- Adds one scanned value; its whole text as it stands is compared, so a cut shows.
local function add_scanned(v, tree, field, cap, written_len, label)
    if not cap then
        local item = tree:add(field, box_int(""))
        item:set_generated()
        item:append_text(" (missing: the box reads 0)")
        return 0
    end
    local n = box_int(cap.text)
    local item = tree:add(field, at(v, cap.pos, cap.len), n)
    if label then item:append_text(label) end
    if written_len and written_len > cap.len then
        item:add_proto_expert_info(E.box_reads, string.format("the box reads only the first %d characters", cap.len))
    end
    return n
end

-- Length of the value text as written (up to "," or "]").
local function written(s, cap)
    if not cap then return 0 end
    local e = cap.pos
    while e <= #s and s:sub(e, e) ~= "," and s:sub(e, e) ~= "]" do e = e + 1 end
    return e - cap.pos
end

local function output_setting(kind, index)
    if index < 0 or index > 10 then return nil end
    if kind == 0 and index <= 2 then return "ac_24v_" .. (index + 1) end
    if kind == 1 then return "dc_12v_" .. (index <= 2 and index + 1 or index + 2) end
    if kind == 2 and index <= 3 then return "ac_220v_" .. (index + 1) end
    return nil
end

local JSON_ESCAPES = { b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", ['"'] = '"', ["\\"] = "\\", ["/"] = "/" }

-- A small JSON reader for the camera list: values with their text positions.
local function json_parse(s)
    local i = 1
    local function ws()
        i = s:find("[^ \t\r\n]", i) or (#s + 1)
    end
    local value
    local function str()
        local start = i
        i = i + 1
        local out = {}
        while i <= #s do
            local c = s:sub(i, i)
            if c == '"' then
                i = i + 1
                return { kind = "string", value = table.concat(out), pos = start, len = i - start }
            elseif c == "\\" then
                local e = s:sub(i + 1, i + 1)
                if JSON_ESCAPES[e] then
                    out[#out + 1] = JSON_ESCAPES[e]
                    i = i + 2
                elseif e == "u" and s:sub(i + 2, i + 5):match("^%x%x%x%x$") then
                    -- ASCII decoded; other characters kept as written
                    local hex = s:sub(i + 2, i + 5)
                    local cp = tonumber(hex, 16)
                    out[#out + 1] = cp < 128 and string.char(cp) or ("\\u" .. hex)
                    i = i + 6
                else
                    return nil
                end
            elseif c:byte() < 32 then
                return nil
            else
                out[#out + 1] = c
                i = i + 1
            end
        end
        return nil
    end
    function value()
        ws()
        local c = s:sub(i, i)
        local start = i
        if c == "{" then
            local members = {}
            i = i + 1
            ws()
            if s:sub(i, i) == "}" then
                i = i + 1
                return { kind = "object", members = members, pos = start, len = i - start }
            end
            while true do
                ws()
                if s:sub(i, i) ~= '"' then return nil end
                local key = str()
                if not key then return nil end
                ws()
                if s:sub(i, i) ~= ":" then return nil end
                i = i + 1
                local val = value()
                if not val then return nil end
                members[#members + 1] = { key = key, value = val }
                ws()
                local d = s:sub(i, i)
                i = i + 1
                if d == "}" then return { kind = "object", members = members, pos = start, len = i - start } end
                if d ~= "," then return nil end
            end
        elseif c == "[" then
            local elems = {}
            i = i + 1
            ws()
            if s:sub(i, i) == "]" then
                i = i + 1
                return { kind = "array", elems = elems, pos = start, len = i - start }
            end
            while true do
                local val = value()
                if not val then return nil end
                elems[#elems + 1] = val
                ws()
                local d = s:sub(i, i)
                i = i + 1
                if d == "]" then return { kind = "array", elems = elems, pos = start, len = i - start } end
                if d ~= "," then return nil end
            end
        elseif c == '"' then
            return str()
        else
            local num = s:match("^-?%d+%.?%d*[eE]?[+-]?%d*", i)
            if num and #num > 0 and num:match("%d") then
                i = i + #num
                return { kind = "number", value = tonumber(num) or 0, pos = start, len = #num }
            end
            for _, lit in ipairs({ "true", "false", "null" }) do
                if s:sub(i, i + #lit - 1) == lit then
                    i = i + #lit
                    return { kind = lit, pos = start, len = #lit }
                end
            end
            return nil
        end
    end
    local root = value()
    ws()
    if not root or i <= #s then return nil end
    return root
end

-- Member lookup as the box's JSON library does it: the first member whose name matches
-- without regard to case.
local function member(obj, name)
    if not obj or obj.kind ~= "object" then return nil end
    for _, m in ipairs(obj.members) do
        if m.key.value:lower() == name:lower() then return m end
    end
    return nil
end

local function json_int(val)
    if val.kind ~= "number" then return 0 end
    local n = val.value
    if n >= 2147483647 then return 2147483647 end
    if n <= -2147483648 then return -2147483648 end
    return n >= 0 and math.floor(n) or math.ceil(n)
end

-- The text the box parses is the scanned value with "]}" appended; ranges beyond the
-- scanned value point at its end.
local function camera_list(v, tree, cap)
    local sub = tree:add(F.camlist, at(v, cap.pos, cap.len))
    if #v.s >= 2048 then
        sub:add_proto_expert_info(E.box_reads, "payload of 2048 characters or more: the box answers fail")
        return
    end
    local text = cap.text .. "]}"
    local root = json_parse(text)
    if not root then
        sub:add_proto_expert_info(E.bad_payload, "the completed text is not JSON: the box answers fail")
        return
    end
    local list = member(root, "camlist")
    if not list then
        sub:add_proto_expert_info(E.bad_payload, "no camlist member: the box answers fail")
        return
    end
    local function range(val)
        local len = math.min(val.len, cap.len - val.pos + 1)
        return at(v, cap.pos + val.pos - 1, math.max(len, 0))
    end
    local elems = list.value.kind == "array" and list.value.elems or {}
    for slot, cam in ipairs(elems) do
        if slot > 8 then
            sub:add_proto_expert_info(E.box_reads, "cameras beyond the eighth are ignored")
            break
        end
        local ct = sub:add(F.camera, range(cam), slot - 1)
        ct:set_text("Camera slot " .. (slot - 1))
        for _, k in ipairs(CAMERA_KEYS) do
            local m = member(cam, k[1])
            local f = F.camera_key[k[1]]
            if m and k[2] == "s" then
                local val = m.value.kind == "string" and m.value.value or ""
                ct:add(f, range(m.value), safe(val))
            elseif m then
                local n = json_int(m.value)
                if k[2] == 16 then n = n % 65536 end
                ct:add(f, range(m.value), n)
            end
        end
    end
end

-- Commands from the server: "{[device][request id][key:value,...]}".
local COMMAND_WIDTHS = {
    [121] = { 3, 3 }, [122] = { 3, 3 }, [124] = { 3, 3 }, [123] = { 3, 15, 3 },
    [401] = { 3 }, [210] = { 2045 }, [400] = {}, [403] = {},
}

local function command(v, tree, id, info)
    local gs = groups(v.s)
    if gs then
        add_groups(v, tree, gs, { F.device })
        if gs[3] and id ~= 210 then
            for _, it in ipairs(items(gs[3])) do add_item(v, tree, it) end
        end
    end
    local cap = scan_command(v.s, COMMAND_WIDTHS[id])
    local box = tree:add(F.read, v.tvb(v.base, #v.s))
    if cap.request_id then
        box:add(F.request_id, at(v, cap.request_id.pos, cap.request_id.len))
        info[#info + 1] = "[" .. safe(cap.request_id.text) .. "]"
    else
        box:add(F.request_id, ""):set_generated()
        info[#info + 1] = "[]"
    end
    local function val(n, field, label)
        return add_scanned(v, box, field, cap[n], written(v.s, cap[n]), label)
    end
    if id == 121 then
        val(1, F.temp_high)
        val(2, F.temp_low)
    elseif id == 122 or id == 124 then
        local port = val(1, F.cmd_port)
        local on = val(2, F.cmd_value)
        info[#info + 1] = string.format("port %d %s", port, on ~= 0 and "enable" or "disable")
    elseif id == 123 then
        local kind = val(1, F.output_type)
        local index = val(2, F.output_index)
        local value = val(3, F.cmd_value)
        local setting = output_setting(kind, index)
        local text = setting or (OUTPUT_TYPES[kind] and "none: the box answers fail" or "none")
        box:add(F.output_setting, text):set_generated()
        info[#info + 1] = string.format("%s %s", setting or "-", value ~= 0 and "on" or "off")
    elseif id == 401 then
        local value = val(1, F.reset_value)
        if not RESET_VALUES[value] then
            box:add_proto_expert_info(E.box_reads, "neither 0 nor 1: the box does nothing")
        end
    elseif id == 210 then
        if cap[1] then camera_list(v, box, cap[1]) end
    end
end

-- 130 and 131: records ended by "|", fields separated by "/".
local function switch_records(v, tree, id)
    local fields = id == 130 and F.info_field or F.port_field
    local count = id == 130 and INFO_COUNT or PORT_COUNT
    local start = 1
    while start <= #v.s do
        local bar = v.s:find("|", start, true)
        if not bar then
            tree:add_proto_expert_info(E.bad_payload, "record not ended by |")
            break
        end
        local rec = tree:add(id == 130 and F.switch_info or F.port_record, at(v, start, bar - start))
        local n, fs = 0, start
        while fs <= bar do
            local slash = v.s:find("/", fs, true)
            if not slash or slash > bar then slash = bar end
            n = n + 1
            if n <= count then rec:add(fields[n], at(v, fs, slash - fs)) end
            fs = slash + 1
        end
        if n ~= count then
            rec:add_proto_expert_info(E.bad_payload, string.format("%d fields, not %d", n, count))
        end
        start = bar + 1
    end
end

local function power_record(tvb, tree, base, len)
    if len ~= POWER_RECORD_LEN then
        tree:add_proto_expert_info(E.bad_record, string.format("power record of %d bytes, not 60", len))
        return
    end
    for ch = 0, 11 do
        local present = tvb(base + ch, 1)
        local a = tvb(base + 12 + 2 * ch, 2)
        local b = tvb(base + 36 + 2 * ch, 2)
        local sub = tree:add(F.power_channel, tvb(base + ch, 1), ch)
        sub:set_text(string.format("Channel %d: present %d, a %d, b %d", ch, present:uint(), a:le_int(), b:le_int()))
        sub:add(F.power_present, present)
        sub:add_le(F.power_a, a)
        sub:add_le(F.power_b, b)
    end
end

local BOX_IDS = { [100] = true, [106] = true, [110] = true, [116] = true, [200] = true, [666] = true }

local function payload(tvb, tree, id, base, len, info)
    if len == 0 then return end
    local v = { tvb = tvb, base = base, s = tvb:raw(base, len) }
    if id >= 145 and id <= 147 then
        power_record(tvb, tree, base, len)
        return
    end
    tree:add(F.text, tvb(base, len))
    if BOX_IDS[id] then
        box_message(v, tree, id, info)
    elseif COMMAND_WIDTHS[id] then
        command(v, tree, id, info)
    elseif id == 130 or id == 131 then
        switch_records(v, tree, id)
    elseif id == 601 then
        local s, e = v.s:find("[^ \t\r\n\v\f]+")
        if s then
            local item = tree:add(F.url, at(v, s, math.min(e - s + 1, 253)))
            if e - s + 1 > 253 then item:add_proto_expert_info(E.box_reads, "the box takes 253 characters") end
        end
    elseif id == 602 then
        local bar = v.s:find("|", 1, true)
        if bar then
            local hash = v.s:find("#", bar + 1, true) or (#v.s + 1)
            tree:add(F.clip_name, at(v, bar + 1, math.min(hash - bar - 1, 31)))
            info[#info + 1] = '"' .. safe(v.s:sub(bar + 1, math.min(hash - 1, bar + 31))) .. '"'
        else
            tree:add_proto_expert_info(E.box_reads, 'no "|": the box takes no name part')
        end
    elseif id == 700 then
        local addr, port = v.s:match("^([^:]+):%s*([+-]?%d+)")
        if addr then
            tree:add(F.redirect_address, at(v, 1, #addr))
            tree:add(F.redirect_port, at(v, #addr + 2, #v.s:match("^[^:]+:(%s*[+-]?%d+)")), box_int(port))
            local parts = { addr:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$") }
            local ok = #parts == 4
            for _, p in ipairs(parts) do ok = ok and tonumber(p) <= 255 end
            if not ok then tree:add_proto_expert_info(E.box_reads, "not an IPv4 address: the box ignores it") end
        else
            tree:add_proto_expert_info(E.bad_payload, "not address:port")
        end
    end
end

-- A 600 accepts the login only as the server's first frame after it; the box takes every other
-- 600 as a sign of life of the link. Learnt on the first pass over the capture, in order.
local tcp_stream = Field.new("tcp.stream")
local awaiting_answer, login_answers = {}, {}

function cloud.init()
    awaiting_answer, login_answers = {}, {}
end

local function frame_name(pinfo, offset, id, from_server)
    local stream = tcp_stream()
    stream = stream and stream.value or -1
    local key = pinfo.number .. ":" .. offset
    if not pinfo.visited then
        if not from_server and id == 100 then
            awaiting_answer[stream] = true
        elseif from_server and awaiting_answer[stream] then
            awaiting_answer[stream] = nil
            if id == 600 then login_answers[key] = true end
        end
    end
    if id == 600 then return login_answers[key] and "Login accepted" or "Server keep-alive" end
    return MSG[id] or "Unknown"
end

-- One frame at offset; returns the bytes it takes, or the negative count still missing.
local function frame(tvb, pinfo, root, offset, from_server, info_parts)
    local avail = tvb:len() - offset
    if avail < HEAD_LEN then return -(HEAD_LEN - avail) end
    local magic_ok = tvb:raw(offset, 4) == MAGIC
    local version_ok = tvb:raw(offset + 4, 4) == VERSION
    if not magic_ok and not version_ok then
        -- Not a header (a capture that starts inside a frame, or garbage): up to the next one.
        local rest = tvb:raw(offset, avail)
        local next_head = rest:find(MAGIC .. VERSION, 2, true)
        local skip = next_head and next_head - 1 or avail
        local item = root:add(cloud, tvb(offset, skip), "Box cloud link, data without a frame header")
        item:add_proto_expert_info(E.no_frame)
        info_parts[#info_parts + 1] = "[no frame header]"
        return skip
    end
    local length = tvb(offset + 12, 4):uint()
    local id = tvb(offset + 8, 4):uint()
    if length > RECV_MAX then
        local item = root:add(cloud, tvb(offset, avail), "Box cloud link")
        item:add(F.id, tvb(offset + 8, 4))
        item:add(F.length, tvb(offset + 12, 4)):add_proto_expert_info(E.too_long)
        info_parts[#info_parts + 1] = "[length over 4095]"
        return avail
    end
    local total = HEAD_LEN + length
    if avail < total then return -(total - avail) end

    local tree = root:add(cloud, tvb(offset, total))
    local name = frame_name(pinfo, offset, id, from_server)
    tree:append_text(string.format(", %s, %d %s", from_server and "server to box" or "box to server", id, name))
    tree:add(F.magic, tvb(offset, 4))
    tree:add(F.version, tvb(offset + 4, 4))
    tree:add(F.id, tvb(offset + 8, 4))
    tree:add(F.length, tvb(offset + 12, 4))
    if not magic_ok then tree:add_proto_expert_info(E.bad_magic) end
    if not version_ok then tree:add_proto_expert_info(E.bad_version) end
    if not MSG[id] then tree:add_proto_expert_info(E.unknown_id) end
    local info = { tostring(id) .. " " .. name }
    if length > 0 then
        local ptree = tree:add(F.payload, tvb(offset + HEAD_LEN, length))
        if magic_ok and version_ok and MSG[id] then
            payload(tvb, ptree, id, offset + HEAD_LEN, length, info)
        end
    end
    if not (magic_ok and version_ok) then info[#info + 1] = "[bad header]" end
    info_parts[#info_parts + 1] = table.concat(info, " ")
    return total
end

function cloud.dissector(tvb, pinfo, root)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "BOXCLOUD"
    local from_server = pinfo.src_port == cloud.prefs.port
    local info_parts = {}
    local offset = 0
    while offset < len do
        local n = frame(tvb, pinfo, root, offset, from_server, info_parts)
        if n < 0 then
            if pinfo.can_desegment > 0 and tvb:reported_length_remaining(offset) == len - offset then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = -n
                break
            end
            local item = root:add(cloud, tvb(offset, len - offset), "Box cloud link, cut frame")
            item:add_proto_expert_info(E.truncated, string.format("%d more bytes announced", -n))
            info_parts[#info_parts + 1] = "[cut frame]"
            offset = len
            break
        end
        offset = offset + n
    end
    if #info_parts > 0 then
        pinfo.cols.info = (from_server and "To box: " or "To server: ") .. table.concat(info_parts, "; ")
    end
    return len
end

---------------------------------------------------------------------------------------------
-- Switch link

local switch = Proto("boxswitch", "Box switch link")

local TYPES = {
    [0x01] = "Switch information", [0x03] = "Port records", [0xE0] = "Acknowledgement",
    [0x23] = "Alarm W1 raised", [0x24] = "Alarm W2 raised",
    [0x25] = "Alarm W1 cleared", [0x26] = "Alarm W2 cleared",
    [0xF0] = "Heartbeat", [0x20] = "Port command 0x20", [0x10] = "Port command 0x10 or switch reset",
    [0x22] = "Camera watch settings",
}

-- Layouts: offset, width, kind (s text up to its first NUL, B u8, I u32, i int32).
local INFO = {
    { 1, 32, "s" }, { 33, 32, "s" }, { 65, 32, "s" }, { 97, 1, "B" }, { 98, 32, "s" },
    { 130, 32, "s" }, { 162, 16, "s" }, { 178, 35, "s" }, { 213, 4, "i" }, { 217, 4, "i" },
    { 221, 4, "i" },
}
local INFO_LEN = 225
local PORT = { { 0, 1, "B" }, { 1, 1, "B" }, { 2, 32, "s" }, { 34, 1, "B" }, { 35, 1, "B" } }
for n = 0, 10 do PORT[#PORT + 1] = { 36 + 4 * n, 4, "I" } end
PORT[#PORT + 1] = { 80, 1, "B" }
PORT[#PORT + 1] = { 81, 1, "B" }
for n = 0, 4 do PORT[#PORT + 1] = { 84 + 4 * n, 4, "i" } end
for n = 0, 2 do PORT[#PORT + 1] = { 104 + n, 1, "B" } end
local PORT_LEN = 108
local PORT_UNREAD = { { 82, 2 }, { 107, 1 } }

local function layout_fields(prefix, layout, names)
    local out = {}
    for n, l in ipairs(layout) do
        local abbr, label = prefix .. ".f" .. n, names[n] or ("Field " .. n)
        if l[3] == "s" then
            out[n] = ProtoField.string(abbr, label)
        elseif l[3] == "B" then
            out[n] = ProtoField.uint8(abbr, label)
        elseif l[3] == "I" then
            out[n] = ProtoField.uint32(abbr, label)
        else
            out[n] = ProtoField.int32(abbr, label)
        end
    end
    return out
end

local S = {
    type = ProtoField.uint8("boxswitch.type", "Type", base.HEX, TYPES),
    info = layout_fields("boxswitch.info", INFO, {}),
    port = layout_fields("boxswitch.port", PORT, PORT_NAMES),
    record = ProtoField.uint8("boxswitch.record", "Port record"),
    unread = ProtoField.bytes("boxswitch.unread", "Not read by the box"),
    traffic_stored = ProtoField.uint32("boxswitch.port.traffic_stored", "Traffic stored in the camera table"),
    trailing = ProtoField.bytes("boxswitch.trailing", "Trailing bytes (ignored by the box)"),
    ack_unused = ProtoField.uint8("boxswitch.ack.unused", "Not read by the box"),
    ack_result = ProtoField.uint8("boxswitch.ack.result", "Result"),
    ack_reply = ProtoField.string("boxswitch.ack.reply", "Reply the box relays"),
    request_id = ProtoField.string("boxswitch.request_id", "Request id"),
    alarm_port = ProtoField.uint8("boxswitch.alarm.port", "Port"),
    heartbeat = ProtoField.uint8("boxswitch.heartbeat", "Heartbeat"),
    cmd_port = ProtoField.uint8("boxswitch.cmd.port", "Port"),
    cmd_value = ProtoField.uint8("boxswitch.cmd.value", "Value"),
    camera = ProtoField.uint8("boxswitch.camera", "Camera slot"),
    detect = ProtoField.uint8("boxswitch.camera.detect", "Watched"),
    reset = ProtoField.uint8("boxswitch.camera.reset", "Power-cycled"),
    delay = ProtoField.uint8("boxswitch.camera.delay", "Delay (s)"),
}
switch.fields = field_list(S, {})

local SE = {
    short = ProtoExpert.new("boxswitch.short", "Datagram shorter than its layout",
        expert.group.MALFORMED, expert.severity.ERROR),
    zero_fill = ProtoExpert.new("boxswitch.zero_fill", "Shorter than its layout: the box reads the missing bytes as 0",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_length = ProtoExpert.new("boxswitch.bad_length", "Length the box never sends",
        expert.group.MALFORMED, expert.severity.ERROR),
    unknown = ProtoExpert.new("boxswitch.unknown", "Unknown type: the box ignores it",
        expert.group.UNDECODED, expert.severity.WARN),
    no_reply = ProtoExpert.new("boxswitch.no_reply", "Request id empty or starting with 0x01: the box relays no reply",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
switch.experts = { SE.short, SE.zero_fill, SE.bad_length, SE.unknown, SE.no_reply }

switch.prefs.port = Pref.uint("UDP port", SWITCH_PORT, "The switch link's UDP port")

-- A layout field at base + offset; the bytes missing at the end of the datagram count as 0.
local function layout_add(tvb, tree, field, base, l)
    local off, width, kind = base + l[1], l[2], l[3]
    local avail = math.min(width, tvb:len() - off)
    if avail == width and kind ~= "s" then
        if kind == "B" then return tree:add(field, tvb(off, 1)) end
        return tree:add_le(field, tvb(off, width))
    end
    local raw = avail > 0 and tvb:raw(off, avail) or ""
    local value
    if kind == "s" then
        local nul = raw:find("\0", 1, true)
        value = safe(nul and raw:sub(1, nul - 1) or raw)
    else
        local padded = raw .. string.rep("\0", width - #raw)
        value = 0
        for n = width, 1, -1 do value = value * 256 + padded:byte(n) end
        if kind == "i" and value >= 2 ^ 31 then value = value - 2 ^ 32 end
    end
    if avail > 0 then return tree:add(field, tvb(off, avail), value) end
    local item = tree:add(field, value)
    item:set_generated()
    return item
end

local function text_field(tvb, tree, field, off, width)
    return layout_add(tvb, tree, field, 0, { off, width, "s" })
end

local function request_id_text(tvb, off, width)
    local avail = math.min(width, tvb:len() - off)
    if avail <= 0 then return "" end
    local raw = tvb:raw(off, avail)
    local nul = raw:find("\0", 1, true)
    return nul and raw:sub(1, nul - 1) or raw
end

local function need(tvb, tree, len)
    if tvb:len() < len then
        tree:add_proto_expert_info(SE.zero_fill, string.format("%d bytes, not %d", tvb:len(), len))
    end
end

local function port_records(tvb, tree, info)
    local len = tvb:len()
    local count = math.floor((len - 1) / PORT_LEN)
    local ports = {}
    for k = 0, count - 1 do
        local base = 1 + PORT_LEN * k
        local rec = tree:add(S.record, tvb(base, PORT_LEN), k)
        local port = tvb(base, 1):uint()
        rec:set_text(string.format("Port record %d: port %d", k, port))
        ports[#ports + 1] = tostring(port)
        for n, l in ipairs(PORT) do
            layout_add(tvb, rec, S.port[n], base, l)
        end
        local traffic = tvb(base + 44, 4):le_uint()
        rec:add(S.traffic_stored, tvb(base + 44, 4), (traffic * 8) % 2 ^ 32):set_generated()
        for _, u in ipairs(PORT_UNREAD) do rec:add(S.unread, tvb(base + u[1], u[2])) end
    end
    local rest = (len - 1) - PORT_LEN * count
    if rest > 0 then tree:add(S.trailing, tvb(1 + PORT_LEN * count, rest)) end
    info[#info + 1] = #ports > 0 and ("ports " .. table.concat(ports, ",")) or "no complete record"
end

local function to_switch(tvb, tree, t, info)
    local len = tvb:len()
    if t == 0xF0 then
        if len ~= 2 then tree:add_proto_expert_info(SE.bad_length, "the box sends 2 bytes") end
        if len >= 2 then tree:add(S.heartbeat, tvb(1, 1)) end
    elseif (t == 0x20 or t == 0x10) and len == 35 then
        tree:add(S.cmd_port, tvb(1, 1))
        tree:add(S.cmd_value, tvb(2, 1))
        text_field(tvb, tree, S.request_id, 3, 32)
        info[1] = string.format("Port command 0x%02x (message %d)", t, t == 0x20 and 122 or 124)
        info[#info + 1] = string.format("port %d value %d [%s]", tvb(1, 1):uint(), tvb(2, 1):uint(),
            safe(request_id_text(tvb, 3, 32)))
    elseif t == 0x10 and len == 33 then
        text_field(tvb, tree, S.request_id, 1, 32)
        info[1] = "Switch reset (message 401)"
        info[#info + 1] = string.format("[%s]", safe(request_id_text(tvb, 1, 32)))
    elseif t == 0x22 and len == 57 then
        for slot = 0, 7 do
            local sub = tree:add(S.camera, tvb(1 + slot, 1), slot)
            sub:set_text(string.format("Camera slot %d: watched %d, power-cycled %d, delay %d", slot,
                tvb(1 + slot, 1):uint(), tvb(9 + slot, 1):uint(), tvb(17 + slot, 1):uint()))
            sub:add(S.detect, tvb(1 + slot, 1))
            sub:add(S.reset, tvb(9 + slot, 1))
            sub:add(S.delay, tvb(17 + slot, 1))
        end
        text_field(tvb, tree, S.request_id, 25, 32)
        info[1] = "Camera watch settings (message 210)"
        info[#info + 1] = string.format("[%s]", safe(request_id_text(tvb, 25, 32)))
    else
        tree:add_proto_expert_info(SE.bad_length, string.format("%d bytes", len))
    end
end

function switch.dissector(tvb, pinfo, root)
    local len = tvb:len()
    pinfo.cols.protocol = "BOXSWITCH"
    local tree = root:add(switch, tvb(0, len))
    if len == 0 then
        tree:add_proto_expert_info(SE.short, "empty datagram")
        pinfo.cols.info = "Empty datagram"
        return 0
    end
    local t = tvb(0, 1):uint()
    tree:add(S.type, tvb(0, 1))
    local info = { TYPES[t] or string.format("Unknown type 0x%02x", t) }
    if t == 0x01 then
        need(tvb, tree, INFO_LEN)
        for n, l in ipairs(INFO) do layout_add(tvb, tree, S.info[n], 0, l) end
        if len > INFO_LEN then tree:add(S.trailing, tvb(INFO_LEN, len - INFO_LEN)) end
    elseif t == 0x03 then
        port_records(tvb, tree, info)
    elseif t == 0xE0 then
        need(tvb, tree, 35)
        if len > 1 then tree:add(S.ack_unused, tvb(1, 1)) end
        layout_add(tvb, tree, S.ack_result, 0, { 2, 1, "B" })
        text_field(tvb, tree, S.request_id, 3, 32)
        local rid = request_id_text(tvb, 3, 32)
        local ok = len > 2 and tvb(2, 1):uint() ~= 0
        local reply = ok and "ok" or "fail"
        if rid == "" or rid:byte(1) == 1 then
            tree:add_proto_expert_info(SE.no_reply)
            reply = "none"
        end
        tree:add(S.ack_reply, reply):set_generated()
        info[#info + 1] = string.format("[%s] %s", safe(rid), ok and "ok" or "fail")
    elseif t >= 0x23 and t <= 0x26 then
        need(tvb, tree, 2)
        layout_add(tvb, tree, S.alarm_port, 0, { 1, 1, "B" })
        info[#info + 1] = string.format("port %d", len > 1 and tvb(1, 1):uint() or 0)
        if len > 2 then tree:add(S.trailing, tvb(2, len - 2)) end
    elseif t == 0xF0 or t == 0x10 or t == 0x20 or t == 0x22 then
        to_switch(tvb, tree, t, info)
    else
        tree:add_proto_expert_info(SE.unknown)
    end
    tree:append_text(", " .. info[1])
    pinfo.cols.info = table.concat(info, " ")
    return len
end

---------------------------------------------------------------------------------------------
-- Registration, and again when the ports are changed in the preferences.

local registered = { tcp = nil, udp = nil }

local function register()
    local tcp, udp = DissectorTable.get("tcp.port"), DissectorTable.get("udp.port")
    if registered.tcp then tcp:remove(registered.tcp, cloud) end
    if registered.udp then udp:remove(registered.udp, switch) end
    registered.tcp, registered.udp = cloud.prefs.port, switch.prefs.port
    tcp:add(registered.tcp, cloud)
    udp:add(registered.udp, switch)
end

cloud.prefs_changed = register
switch.prefs_changed = register
register()
