#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The manual pages against the programs they describe.

remotefs-peer(1): every command its help command lists appears in COMMANDS
with the same usage, and every option its --help (and serve --help) prints
appears in OPTIONS (and SERVE), with its value's name. morvash-remotefs(8):
every line of DIAGNOSTICS, and every path of FILES that is the daemon's own,
is text the built daemon carries. Both pages render without a warning.

Usage: man_pages.py GROFF PAGE_DIR REMOTEFS_PEER DAEMON
"""
import re
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)


def render(groff, page):
    """The page as plain text: no hyphenation, no line breaks of its own."""
    result = subprocess.run([groff, "-man", "-rLL=400n", "-rHY=0", "-Tascii", "-P-cbou", page],
                            capture_output=True, text=True, check=True)
    return result.stdout


def section(text, name):
    """The lines of one section of a rendered page."""
    match = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)" % re.escape(name), text, re.M | re.S)
    if not match:
        fail("the page has no %s section" % name)
        return []
    return match.group(1).splitlines()


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if result.returncode != 0:
        fail("%s exited with %d: %s" % (" ".join(command), result.returncode, result.stderr.strip()))
    return result.stdout


def listed_commands(help_text):
    """The usage of each command of a "Commands:" list."""
    block = help_text.split("Commands:\n", 1)[-1]
    usages = []
    for line in block.splitlines():
        if not line.startswith("  "):
            break
        usages.append(re.split(r"\s{2,}", line.strip())[0])
    return usages


def listed_options(help_text):
    """(names, value name) of each option of an "Options:" list."""
    block = help_text.split("Options:\n", 1)[-1]
    options = []
    for line in block.splitlines():
        if line.startswith("  -"):
            words = line.split()
            value = words[1] if len(words) > 1 and re.fullmatch(r"[A-Z]+", words[1]) else None
            options.append((words[0].split(","), value))
        elif line.strip() == "":
            break
    return options


def check_options(options, lines, where):
    """Each name as a word of the section; the last one with its value's name
    ("-b, --batch FILE")."""
    for names, value in options:
        for name in names:
            spelled = name + (" " + value if value and name == names[-1] else "")
            pattern = r"(^|[ ,(])%s([ ,)]|$)" % re.escape(spelled)
            if not any(re.search(pattern, line) for line in lines):
                fail("%s lacks the option %s" % (where, spelled))


def check_peer_page(groff, page, tool):
    lines = section(render(groff, page), "COMMANDS")
    usages = listed_commands(run([tool, "help"]))
    if len(usages) < 5:
        fail("remotefs-peer help listed no commands: %r" % usages)
    tags = [line.strip() for line in lines]
    for usage in usages:
        # A tag shorter than the indent has its text on the same line.
        if not any(tag == usage or tag.startswith(usage + "  ") for tag in tags):
            fail("remotefs-peer(1) COMMANDS has no entry '%s' (the usage help prints)" % usage)
    text = render(groff, page)
    check_options(listed_options(run([tool, "--help"])), section(text, "OPTIONS"),
                  "remotefs-peer(1) OPTIONS")
    check_options(listed_options(run([tool, "serve", "--help"])), section(text, "SERVE"),
                  "remotefs-peer(1) SERVE")


def daemon_strings(daemon):
    with open(daemon, "rb") as binary:
        return [run.decode() for run in re.findall(rb"[\x20-\x7e]{4,}", binary.read())]


def roff_section(source, name):
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), source, re.M | re.S)
    if not match:
        fail("morvash-remotefs(8) has no %s section" % name)
        return ""
    return match.group(1)


def check_daemon_page(page, daemon):
    with open(page) as f:
        source = f.read()
    strings = daemon_strings(daemon)
    carried = lambda text: any(text in s for s in strings)
    tags = re.findall(r"^\.TP\n\.B (.*)$", roff_section(source, "DIAGNOSTICS"), re.M)
    if len(tags) < 5:
        fail("morvash-remotefs(8) DIAGNOSTICS lists %d lines" % len(tags))
    for tag in tags:
        # Placeholders (\fIN\fP) stand for what the daemon fills in.
        for fragment in re.split(r"\\fI.*?\\f[PR]", tag):
            fragment = fragment.replace("\\-", "-").strip(" ,:")
            if fragment and not carried(fragment):
                fail("morvash-remotefs(8) says the daemon prints '%s', which it does not carry"
                     % fragment)
    paths = re.findall(r"^\.I (/\S*)$", roff_section(source, "FILES"), re.M)
    own = [p for p in paths if not re.match(r"/(usr|etc|var|lib)/", p)]
    if len(own) < 3:
        fail("morvash-remotefs(8) FILES names %d of the daemon's own paths" % len(own))
    for path in own:
        if path not in strings:
            fail("morvash-remotefs(8) FILES names %s, which the daemon does not use" % path)


def main():
    groff, page_dir, tool, daemon = sys.argv[1:5]
    peer_page = page_dir + "/remotefs-peer.1"
    daemon_page = page_dir + "/morvash-remotefs.8"
    for page in (peer_page, daemon_page):
        result = subprocess.run([groff, "-man", "-ww", "-z", page], capture_output=True, text=True)
        if result.returncode != 0 or result.stderr:
            fail("groff warns about %s: %s" % (page, result.stderr.strip()))
    check_peer_page(groff, peer_page, tool)
    check_daemon_page(daemon_page, daemon)
    for message in failures:
        print("man_pages: " + message, file=sys.stderr)
    if failures:
        return 1
    print("man_pages: remotefs-peer(1) and morvash-remotefs(8) agree with the programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
