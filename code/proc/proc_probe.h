#pragma once

// Process check over the process listing.

// Counts the processes whose line of "ps -w" contains name (grep lines left out): 1 when there
// is one or more, -1 when there is none or the listing cannot be run, 0 when it printed nothing.
// name is a fixed program name (letters, digits, '.', '_', '-'); anything else gives -1.
// With show_count the pipeline text and the count are printed.
int detect_process(const char *name, bool show_count = false);
