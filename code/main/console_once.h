#pragma once

#include <cstdint>

// A console line that a missing or failing device would repeat on every read (the mains line
// every millisecond, the sensors every second) is said once per failing source: again only when
// it changes (another errno or another text) and, when the source works again, one line saying so.
// The repeats in between are counted and said at most once a minute, as
// "HEAD (ERROR TEXT; N more since)". Thread-safe; a source that works costs one atomic load while
// nothing fails.

// Room for a source's name and its failure's first line; longer ones are cut.
constexpr int CONSOLE_ONCE_SOURCES = 64;
constexpr int CONSOLE_ONCE_SOURCE_SIZE = 48;
constexpr int CONSOLE_ONCE_HEAD_SIZE = 96;
// Seconds between two count lines of one source.
constexpr int64_t CONSOLE_ONCE_REPEAT_S = 60;

// source failed with err; head is the first line of what the caller says about it. True when the
// caller is to say its failure text now (the source's first failure, or another err or head than
// the last one said); false when the failure is only counted.
bool console_failed(const char *source, int err, const char *head);
// source worked: when it was failing, says "SOURCE works again (N more failures since)".
void console_works(const char *source);
// Whether any source is failing: lets a caller skip naming its source on the path that works.
bool console_any_failing(void);

// console_failed with the monotonic time given in seconds (the unit tests' clock).
bool console_failed_at(const char *source, int err, const char *head, int64_t now_s);
// Forgets every source (tests).
void console_once_reset(void);
