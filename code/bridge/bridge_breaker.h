#pragma once

#include <cjson/cJSON.h>

// The breaker item (Z1) of a status report carries the voltage as measured when it is the
// report's first item, and the measured value plus 1 when other items come before it.

// Sets the decoded breaker object's "voltage" to the measured value and keeps the field as
// sent in "voltage_sent"; first_item: Z1 opened the report's list.
void breaker_measured_voltage(cJSON *breaker, bool first_item);
