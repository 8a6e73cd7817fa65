// The breaker's voltage as measured, from the field as the box sent it.
#include "bridge_breaker.h"

void breaker_measured_voltage(cJSON *breaker, bool first_item) {
    cJSON *sent = cJSON_GetObjectItemCaseSensitive(breaker, "voltage");
    if (sent == nullptr) return;
    cJSON_AddItemToObject(breaker, "voltage_sent", cJSON_Duplicate(sent, false));
    // A field that is no number stays as it came.
    if (!first_item && cJSON_IsNumber(sent)) cJSON_SetNumberValue(sent, sent->valuedouble - 1);
}
