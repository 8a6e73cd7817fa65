#pragma once

#include <string>
#include <string_view>

// The console's lines end in "\r\n", a few in "\r" alone, which the next print continues on the
// journal's line. systemd's journal stores a line with a carriage return inside as binary data
// ("[40B blob data]" in journalctl), so where standard output or error is the journal's stream
// (JOURNAL_STREAM names it) that stream is replaced by one that writes every line end as a line
// feed alone; the words stay as they are. A terminal, a pipe or a file (the simulated box's
// console file) keeps the console's bytes.

// Replaces stdout and stderr by the converting stream where each is the journal's. Call before
// the first console line.
void console_stream_init(void);

// text with "\r\n" and a lone "\r" made "\n". cr_seen carries a carriage return that ended the
// previous piece, so that its line feed at the start of the next one is not a second line end.
std::string console_journal_text(std::string_view text, bool &cr_seen);

// Whether JOURNAL_STREAM's "DEVICE:INODE" is the file open on fd.
bool console_is_journal(const char *journal_stream, int fd);
