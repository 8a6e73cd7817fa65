#pragma once

#include <cstddef>
#include <cstdint>

// Status reports: change report 106, alarms 110/116, power records 145-147, keep-alive 666.

// State of the status thread between passes.
struct status_report_state_t {
    uint32_t report_alarm_status;  // alarm word as last reported
    uint8_t keepalive_cnt;
    uint8_t power_cnt;
};
constexpr int STATUS_PERIOD_MS = 50;
constexpr int STATUS_EVERY_PASSES = 200;

void *update_status_thread(void *arg);
// One pass of the status thread, without its closing pause.
void update_status_pass(status_report_state_t *st);
// Item list of a report for the change bits flags (ST included), cut to size.
void status_report_items(uint32_t flags, char *list, size_t size);
// Alarm items raised (raised 1) or cleared (raised 0) between last and cur.
void status_alarm_items(uint32_t cur, uint32_t last, int raised, char *list, size_t size);
int get_sys_runtime(void);
