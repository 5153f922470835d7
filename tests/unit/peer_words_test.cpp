// SPDX-License-Identifier: MIT
// The tool's words (peer/tool/words.h): what completion writes for a name is
// read back by the word splitting as that name alone, in every quote a word
// may have open, and the word under way is found as the splitting would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/hex.h"
#include "peer/tool/words.h"

namespace {

using peer_tool::last_word;
using peer_tool::quoted_for_words;
using peer_tool::split_words;

const std::vector<std::string> AWKWARD_NAMES = {
    "a b.txt",   "it's", "say \"hi\"", "back\\slash", "x[1]*?.cfg", "tab\there",
    "trailing ", "café", "",           "'",           "\\",         "]["};
// Control bytes, a C1 one in its UTF-8 form, and what looks like an escape.
const std::vector<std::string> CONTROL_NAMES = {"a\xC2\x9Bz", "\x1B[31mred", "del\x7F",
                                                "two\nlines", "\\x41",       "\xC2"};

TEST(PeerWords, WhatCompletionWritesReadsBackAsTheName) {
    std::vector<std::string> names = AWKWARD_NAMES;
    names.insert(names.end(), CONTROL_NAMES.begin(), CONTROL_NAMES.end());
    for (const std::string& name : names) {
        for (const char quote : {'\0', '\'', '"'}) {
            SCOPED_TRACE("name [" + name + "], quote " + std::string(1, quote ? quote : '-'));
            const std::string open = quote ? std::string(1, quote) : "";
            const std::string line = "cat " + open + quoted_for_words(name, quote) + open;
            const std::vector<std::string> words = split_words(line);
            if (name.empty() && !quote) {
                EXPECT_EQ(words, std::vector<std::string>{"cat"});
                continue;
            }
            EXPECT_EQ(words, (std::vector<std::string>{"cat", name})) << line;
        }
    }
    // Outside quotes every blank, quote, backslash and wildcard is escaped.
    EXPECT_EQ(quoted_for_words("a b'c\"d\\e*f?g[h]", '\0'), "a\\ b\\'c\\\"d\\\\e\\*f\\?g\\[h\\]");
}

// A control byte of a name, C0 or C1 (U+009B is C2 9B in UTF-8), DEL or a
// stray byte, is written \xHH, as ls shows it, and never raw: readline would
// send it to the terminal as it shows the line.
TEST(PeerWords, CompletionWritesControlBytesAsLsShowsThem) {
    struct written_case {
        std::string name;
        char quote;
        std::string typed;
    };
    const std::vector<written_case> cases = {
        {"a\xC2\x9Bz", '\0', "a\\xC2\\x9Bz"},
        {"\x1B[31mred", '\0', "\\x1B\\[31mred"},
        {"del\x7F", '"', "del\\x7F"},
        {"it's\x9B", '\'', "it'\\''s'\\x9B'"},
        {"café\n", '\0', "café\\x0A"},
        {"tab\there", '\0', "tab\\x09here"},
        {"grüß", '\0', "grüß"}, // printable: as it is
    };
    for (const written_case& c : cases) {
        SCOPED_TRACE(peer::escape_text(c.name));
        EXPECT_EQ(quoted_for_words(c.name, c.quote), c.typed);
    }
    // What ls prints for such a name (no blank, quote or wildcard in it) can
    // be typed back as the name.
    const std::string name = "a\xC2\x9B\\z\x01";
    EXPECT_EQ(split_words("cat " + peer::escape_text(name)),
              (std::vector<std::string>{"cat", name}));
}

TEST(PeerWords, TheWordUnderWayIsReadAsTheSplittingReadsIt) {
    struct word_case {
        std::string line;
        size_t start;
        std::string text;
        char open_quote;
    };
    const std::vector<word_case> cases = {
        {"cat a\\ b", 4, "a b", 0},
        {"cat 'it", 4, "it", '\''},
        {"cat dir/'a b", 4, "dir/a b", '\''},
        {"cat \"x\\\"y", 4, "x\"y", '"'},
        {"cat 'a b'c", 4, "a bc", 0},
        {"cat a ", 6, "", 0},
        {"ca", 0, "ca", 0},
    };
    for (const word_case& c : cases) {
        SCOPED_TRACE(c.line);
        const peer_tool::partial_word word = last_word(c.line);
        EXPECT_EQ(word.start, c.start);
        EXPECT_EQ(word.text, c.text);
        EXPECT_EQ(word.open_quote, c.open_quote);
    }
    // A blank inside quotes or after a backslash does not end a word.
    const std::string line = "cat a\\ b 'c d' e";
    std::string quoted;
    for (size_t i = 0; i < line.size(); ++i) {
        quoted += peer_tool::is_quoted_at(line, i) ? 'q' : '.';
    }
    EXPECT_EQ(quoted, "......q...qqqq..");
}

} // namespace
