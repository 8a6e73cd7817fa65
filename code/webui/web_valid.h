#pragma once

// The checks a value from the browser passes before it goes into the exchange area: the forms
// boxd and its peers can take (boxd itself applies what it is given). The page runs the same
// checks (app.js); an empty result is a valid value, else the sentence saying what is wrong.

#include <cstdint>
#include <string>
#include <string_view>

// Kinds of value, as the settings rows and the page name them.
enum class valid_kind : uint8_t {
    flag,        // 0 or 1
    integer,     // decimal, within the field's bounds
    choice,      // one of the field's listed values
    ipv4,        // a unicast host address, dotted decimal
    netmask,     // contiguous, /8 to /30
    device_num,  // six two-digit hex groups with '-', a unicast MAC that is not all zero
    name,        // a user name: letters, digits and ._-, up to the field's length
    secret,      // a link password: printable without blanks or the frame's own characters
    password,    // the admin password: printable, lo (default 8) to 63 characters
    hex,         // bytes as hexadecimal digits, two per byte, 1 to 63 bytes
};

std::string valid_check(valid_kind kind, std::string_view value, long lo = 0, long hi = 0);

// Dotted decimal text to an address in host order; false for anything else (no octal, no
// short forms, which inet_aton would take).
bool valid_ipv4_parse(std::string_view text, uint32_t &out);
