/* SPDX-License-Identifier: MIT */
#include "firmware/report.h"

#include "client/rfs_result.h"
#include "firmware/semihosting.h"

/* Builds each output line in a caller's fixed buffer and hands it to semihosting whole, so a line
   costs one call. The adders all end in line_put, the one place that checks room, and keep the
   text NUL-terminated throughout. A line needs line_begin before any of them, since a fresh struct
   holds garbage. */
void line_begin(struct line* line) {
    line->length = 0;
    line->text[0] = '\0';
}

static void line_put(struct line* line, char c) {
    /* Room is kept for "\n" and the NUL. */
    if (line->length + 2 < sizeof line->text) {
        /* The last character goes in at length 157, leaving 158 for the newline and 159 for the
           NUL. */
        line->text[line->length++] = c;
        line->text[line->length] = '\0';
    }
}

void line_add(struct line* line, const char* text) {
    while (*text != '\0') {
        line_put(line, *text++);
    }
}

void line_add_unsigned(struct line* line, uint64_t value) {
    /* Enough for the largest 64-bit value, 18446744073709551615; digits come out lowest first and
       are added in reverse. */
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (count > 0) {
        line_put(line, digits[--count]);
    }
}

void line_add_octal(struct line* line, uint32_t value) {
    /* 32 bits at three per digit need 11; 420 gives 4, 4, 6 and prints as 0644. */
    char digits[11];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + (value & 7u));
        value >>= 3;
    } while (value != 0);
    line_put(line, '0');
    while (count > 0) {
        line_put(line, digits[--count]);
    }
}

void line_add_signed(struct line* line, int64_t value) {
    if (value < 0) {
        line_put(line, '-');
        /* Negating in unsigned arithmetic keeps INT64_MIN defined, where -value would overflow. */
        line_add_unsigned(line, 0u - (uint64_t)value);
    } else {
        line_add_unsigned(line, (uint64_t)value);
    }
}

void line_add_result(struct line* line, int result) {
    line_add_signed(line, result);
    line_add(line, " (");
    line_add(line, rfs_result_name(result));
    line_add(line, ")");
}

void line_print(struct line* line) {
    line->text[line->length] = '\n';
    line->text[line->length + 1] = '\0';
    semihosting_print(line->text);
    /* Takes the newline off again, so the line can be extended or printed once more. */
    line->text[line->length] = '\0';
}

void report_text(const char* text) {
    struct line line;
    line_begin(&line);
    line_add(&line, text);
    line_print(&line);
}

bool report_check(struct report* report, bool held, const char* what, const struct line* detail) {
    struct line line;
    line_begin(&line);
    line_add(&line, held ? "ok   " : "FAIL ");
    line_add(&line, what);
    if (detail != NULL && detail->length > 0) {
        line_add(&line, ": ");
        line_add(&line, detail->text);
    }
    line_print(&line);
    if (held) {
        ++report->held;
    } else {
        ++report->failed;
    }
    return held;
}

uint32_t report_finish(const struct report* report, const char* name) {
    struct line line;
    line_begin(&line);
    line_add(&line, name);
    line_add(&line, ": ");
    line_add_unsigned(&line, report->held);
    line_add(&line, " of ");
    line_add_unsigned(&line, report->held + report->failed);
    line_add(&line, " checks held");
    line_print(&line);
    /* A run that made no checks counts as failed. */
    return report->failed == 0 && report->held > 0 ? 0u : 1u;
}
