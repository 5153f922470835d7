#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compiles every C example of a document (its ```c blocks) against the
client's headers, so that an example a reader copies compiles as written.

    doc_examples.py CC SOURCE_DIR DOCUMENT

A block that defines a function is compiled as a file of its own; any other
is the body of a function. Both see the client's headers and, as given,
the names the examples share: the context `board_client`, the file table
`files`, and a descriptor, a buffer and a text to write. Only what a compiler
must refuse fails a block (an unknown name or type, a wrong argument), not
the warnings a fragment draws. Exits 0 when every block compiled; prints
each one that did not, with the compiler's words, and exits 1 otherwise.
"""

import os
import re
import subprocess
import sys
import tempfile

HEADERS = '#include "client/rfs_client.h"\n#include "client/rfs_file.h"\n'
# What the examples take as given.
GIVEN = """
extern struct rfs_client board_client;
extern struct rfs_files files;
extern int uart0;
extern int32_t fd;
extern uint8_t buffer[64];
extern uint32_t got;
extern const char* text;
extern size_t length;
void other_work(void);
"""
# A definition at the start of a line: a type and a name before "(", so
# that no if, while or for is taken for one.
FUNCTION = re.compile(r"^[A-Za-z_][\w\*]*(?:[ \t]+[\w\*]+)+[ \t]*\([^;]*\)[ \t]*\{[ \t]*$", re.M)


def blocks(document):
    """(line, code) of each ```c block, its indentation removed."""
    lines = open(document, encoding="utf-8").read().split("\n")
    found, at = [], 0
    while at < len(lines):
        fence = re.match(r"^(\s*)```c\s*$", lines[at])
        if not fence:
            at += 1
            continue
        indent, start, code = len(fence.group(1)), at + 1, []
        at += 1
        while at < len(lines) and not re.match(r"^\s*```\s*$", lines[at]):
            code.append(lines[at][indent:] if lines[at][:indent].isspace() else lines[at])
            at += 1
        found.append((start, "\n".join(code) + "\n"))
        at += 1
    return found


def compile_block(compiler, source_dir, code, work):
    if FUNCTION.search(code):
        text = HEADERS + "extern int uart0;\n" + code
    else:
        text = HEADERS + GIVEN + "void example(void);\nvoid example(void) {\n" + code + "}\n"
    path = os.path.join(work, "example.c")
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    run = subprocess.run(
        [compiler, "-std=c11", "-ffreestanding", "-fsyntax-only", "-I", source_dir,
         "-Werror=implicit-function-declaration", "-Werror=incompatible-pointer-types",
         "-Werror=int-conversion", "-Werror=implicit-int", path],
        capture_output=True, text=True)
    return run.returncode == 0, run.stderr


def main():
    compiler, source_dir, document = sys.argv[1:4]
    found = blocks(document)
    if not found:
        print("doc_examples: no C example in " + document)
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for line, code in found:
            good, words = compile_block(compiler, source_dir, code, work)
            if not good:
                failed += 1
                print("%s:%d: the example does not compile:\n%s%s" % (document, line, code, words))
    print("%d of %d examples compiled" % (len(found) - failed, len(found)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
