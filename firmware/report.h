/* SPDX-License-Identifier: MIT */
/* The firmware's output: lines of text built in a fixed buffer and printed
 * through semihosting, and the tally of checks that decides the exit status. */
#ifndef FIRMWARE_REPORT_H
#define FIRMWARE_REPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* One line being built; what does not fit is cut off. */
struct line {
    char text[160];
    size_t length;
};

void line_begin(struct line* line);
void line_add(struct line* line, const char* text);
void line_add_unsigned(struct line* line, uint64_t value);
void line_add_signed(struct line* line, int64_t value);
/* With a leading 0, as a file mode is written. */
void line_add_octal(struct line* line, uint32_t value);
/* The result's code and name: "-1 (failed)". */
void line_add_result(struct line* line, int result);
/* Ends the line with "\n" and prints it. */
void line_print(struct line* line);

/* Prints `text` as a line of its own. */
void report_text(const char* text);

struct report {
    uint32_t held;
    uint32_t failed;
};

/* One check, one line: "ok   " or "FAIL " before `what`, then `detail`
 * when there is one. Returns `held`. */
bool report_check(struct report* report, bool held, const char* what, const struct line* detail);
/* The closing line, "N of M checks held"; the firmware's exit status: 0 when
 * every check held and at least one was made, 1 otherwise. */
uint32_t report_finish(const struct report* report, const char* name);

#endif
