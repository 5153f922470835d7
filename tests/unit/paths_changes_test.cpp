// SPDX-License-Identifier: MIT
// Path changes in-process: remove with remove_tree and its child path rule, move,
// chdir and mkdir, on trees built in the throw-away root.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "paths/path_changes.h"
#include "paths/remove_tree.h"
#include "tests/unit/deletion_watch.h"
#include "tests/unit/paths_fixture.h"

namespace {

using namespace paths_test;

// SCRATCH already ends in a slash, so the name is appended as it is: "tree/" gives
// "/cache/ufs/t/tree/". Many requests write the same place as "t/...", which works because SetUp
// makes the ufs root the working directory.
std::string scratch(const std::string& name) {
    return std::string(SCRATCH) + name;
}

// Lists one level only and does not follow links, so a link counts under its own name. Returning a
// set lets callers compare contents without depending on the order in which the directory lists
// them.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.insert(entry.path().filename().string());
    }
    return out;
}

// bind() creates the socket file, and closing the descriptor leaves that file behind, which is all
// the caller needs. The ASSERT macros return from this helper alone, so it has to be void and the
// calling test runs on after a failure.
void make_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes size() + 1 bytes to bring the terminating NUL
    // along.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

bytes with_nul(const std::string& text) {
    bytes out = text_bytes(text);
    out.push_back(0);
    return out;
}

// ---- the child path rule ------------------------------------------------------

TEST(ChildPathLength, JoinsWithOneSlashAndTheWalkTakesAt255Characters) {
    const std::string dir250(250, 'd');
    // 253 letters and a slash make 254 characters, so a one-letter name ends at 255 without
    // another separator, while two letters reach 256.
    const std::string dir254_slash = std::string(253, 'd') + "/";
    struct join_case {
        std::string directory, name;
        // Characters without a terminating NUL: "/a" and "b" give 2 + 1 + 1 = 4. The separator is
        // counted even for an empty directory or an empty name, so 255 characters and no name give
        // 256.
        size_t length;
        bool fits;
    };
    const join_case cases[] = {
        {"/a", "b", 4, true},           // "/a/b"
        {"/a/", "b", 4, true},          // "/a/b"
        {"/", "x", 2, true},            // "/x"
        {"", "x", 2, true},             // "/x"
        {dir250, "nnnn", 255, true},    // 255 characters
        {dir250, "nnnnn", 256, false},  // 256
        {dir254_slash, "n", 255, true}, // no second slash
        {dir254_slash, "nn", 256, false},
        {std::string(255, 'd'), "", 256, false},
    };
    for (const join_case& c : cases) {
        SCOPED_TRACE(c.directory.size() + c.name.size());
        // The empty test has to come first, since back() on an empty string is undefined. The rule
        // itself takes only lengths and this flag, not the strings.
        const bool ends_in_slash = !c.directory.empty() && c.directory.back() == '/';
        const size_t length = child_path_length(c.directory.size(), ends_in_slash, c.name.size());
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(length <= CHILD_PATH_MAX, c.fits);
    }
}

// ---- RFS_CMD_REMOVE -------------------------------------------------------------------

TEST_F(PathRoom, RemoveEmptiesATreeAndKeepsLinksDevicesFifosAndSockets) {
    const std::string tree = scratch("tree/");
    fs::create_directories(tree + "sub/deeper");
    fs::create_directories(scratch("outside/inner"));
    write_file(scratch("outside/keep"), "target");
    write_file(scratch("outside/inner/keep"), "target");
    write_file(tree + "a", "1");
    write_file(tree + "b", "2");
    write_file(tree + "sub/c", "3");
    write_file(tree + "sub/deeper/d", "4");
    // Both links lead out of the tree to files with known contents, so a walk that followed either
    // one would show up as a change under "outside".
    fs::create_symlink(scratch("outside/keep"), tree + "link_file");
    fs::create_directory_symlink(scratch("outside"), tree + "link_dir");
    ASSERT_EQ(mkfifo((tree + "fifo").c_str(), 0600), 0);
    make_socket(tree + "sock");
    // Creating a device node needs privilege, hence the ASSERT: without the node the expected set
    // of kept names below could not match.
    ASSERT_EQ(mknod((tree + "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);

    std::string log;
    EXPECT_EQ(answered(RFS_CMD_REMOVE, tree + "*", &log).status, RFS_STATUS_OK);
    EXPECT_EQ(log, "");
    // "sub" is absent from the set, so a child directory is itself removed once its contents are
    // gone, while the kept entries hold their place in the tree.
    EXPECT_EQ(names_in(tree),
              (std::set<std::string>{"link_file", "link_dir", "fifo", "sock", "null"}));
    EXPECT_EQ(read_file(scratch("outside/keep")), "target") << "no link is followed";
    EXPECT_EQ(read_file(scratch("outside/inner/keep")), "target");
}

TEST_F(PathRoom, RemoveAnswersEachKindOfNamedPath) {
    struct remove_case {
        const char* path;
        int8_t status;
        std::string log;
        const char* gone;  // must not exist afterwards, or ""
        const char* stays; // must still exist afterwards, or ""
    };
    // A named directory is emptied but stays, with or without "/" or "*". A named link or FIFO
    // stays and still answers OK, whereas a dangling link counts as not found because its target
    // is missing. For "*" alone the path left after dropping the star is empty, which explains the
    // two spaces in its log line.
    const remove_case cases[] = {
        {"t/f", RFS_STATUS_OK, "", "t/f", ""},
        {"/cache/ufs/t/f", RFS_STATUS_OK, "", "t/f", ""},
        {"t/empty", RFS_STATUS_OK, "", "", "t/empty"},
        {"t/empty/*", RFS_STATUS_OK, "", "", "t/empty"},
        {"t/full/", RFS_STATUS_OK, "", "t/full/x", "t/full"},
        {"t/link", RFS_STATUS_OK, "", "", "t/link"},
        {"t/fifo", RFS_STATUS_OK, "", "", "t/fifo"},
        {"t/dangling", RFS_STATUS_FAILED, "file: t/dangling not found\n\r", "", "t/dangling"},
        {"t/missing", RFS_STATUS_FAILED, "file: t/missing not found\n\r", "", ""},
        {"*", RFS_STATUS_FAILED, "file:  not found\n\r", "", ""},
        // Only one '*' is dropped: "t/full/*" is no such file.
        {"t/full/**", RFS_STATUS_FAILED, "file: t/full/* not found\n\r", "", "t/full/x"},
    };
    for (const remove_case& c : cases) {
        SCOPED_TRACE(c.path);
        // The tree is rebuilt for each case because several of them delete from it. Removing the
        // scratch directory is possible here since the working directory is its parent.
        fs::remove_all(SCRATCH);
        fs::create_directories(scratch("empty"));
        fs::create_directories(scratch("full"));
        write_file(scratch("full/x"), "x");
        write_file(scratch("f"), "f");
        // Relative targets resolve from the directory holding the link: "link" reaches t/f, and
        // "dangling" points at t/gone, which is not created.
        fs::create_symlink("f", scratch("link"));
        fs::create_symlink("gone", scratch("dangling"));
        ASSERT_EQ(mkfifo(scratch("fifo").c_str(), 0600), 0);

        std::string log;
        EXPECT_EQ(answered(RFS_CMD_REMOVE, c.path, &log).status, c.status);
        EXPECT_EQ(log, c.log);
        if (*c.gone != '\0') {
            EXPECT_FALSE(exists_no_follow(c.gone)) << c.gone;
        }
        if (*c.stays != '\0') {
            EXPECT_TRUE(exists_no_follow(c.stays)) << c.stays;
        }
        // read_file returns an empty string for a missing file, so one comparison covers both
        // outcomes. It also shows that naming t/link leaves the file behind the link untouched.
        EXPECT_EQ(read_file(scratch("f")), c.gone == std::string("t/f") ? "" : "f");
    }
}

TEST_F(PathRoom, RemoveWithInvalidLengthIsNotAnswered) {
    write_file(scratch("f"), "f");
    // The two lengths lie just outside the accepted range, one below its start and one past its
    // end.
    for (const size_t length : {size_t{0}, size_t{RFS_PATH_ARG_MAX + 1}}) {
        const answer got = ask(RFS_CMD_REMOVE, bytes(length, '*'));
        // Remove stays silent on a bad length and only logs it. Move, chdir and mkdir log the same
        // line but do send a failed reply, so the commands cannot share this check.
        EXPECT_FALSE(got.reply);
        EXPECT_EQ(got.log, BAD_LENGTH);
    }
    EXPECT_TRUE(exists_no_follow(scratch("f")));
}

TEST_F(PathRoom, RemoveReportsANamedFileItCannotDeleteButNotFailuresBeneath) {
    const std::string ro = scratch("ro");
    mount_tmpfs(ro);
    fs::create_directories(ro + "/d");
    write_file(ro + "/f", "f");
    write_file(ro + "/d/g", "g");
    // The files must exist before this point, since nothing can be created afterwards. A remount
    // changes the flags of the existing mount and ignores source and type, which may therefore be
    // null.
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    std::string log;
    EXPECT_EQ(answered(RFS_CMD_REMOVE, "t/ro/f", &log).status, RFS_STATUS_FAILED);
    EXPECT_EQ(log, "file: t/ro/f delete failed\n\r");
    // The same two files cannot be deleted here either, yet the status is OK and the log is empty:
    // only a failure on the path named in the request is reported. The helper overwrites the log
    // string, so the earlier message does not linger.
    EXPECT_EQ(answered(RFS_CMD_REMOVE, "t/ro/*", &log).status, RFS_STATUS_OK);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(exists_no_follow(ro + "/f"));
    EXPECT_TRUE(exists_no_follow(ro + "/d/g"));
}

TEST_F(PathRoom, RemoveSkipsAChildWhosePathDoesNotFitAndGoesOn) {
    // "/cache/ufs/t/long" is 17 characters; its child a...a 218; entries of
    // that child fit up to a name of 36 characters (255 in all).
    const std::string top = scratch("long");
    const std::string child = top + "/" + std::string(200, 'a');
    ASSERT_EQ(child.size(), 218u);
    fs::create_directories(child + "/" + std::string(37, 'e'));
    // This file would keep its directory from being removed in any case, so its survival shows
    // whether the walk went inside, which the directory's own survival would not.
    write_file(child + "/" + std::string(37, 'e') + "/x", "x");
    write_file(child + "/" + std::string(36, 'c'), "fits exactly");
    write_file(child + "/" + std::string(37, 'c'), "one too long");
    write_file(child + "/" + std::string(40, 'b'), "too long");
    write_file(top + "/s", "sibling");

    EXPECT_EQ(answered(RFS_CMD_REMOVE, top).status, RFS_STATUS_OK);
    // The sibling "s" is gone, so the skipped names did not end the walk. The long child stays
    // because it still holds entries, and that leaves the status at OK.
    EXPECT_EQ(names_in(top), std::set<std::string>{std::string(200, 'a')});
    EXPECT_EQ(names_in(child), (std::set<std::string>{std::string(37, 'e'), std::string(37, 'c'),
                                                      std::string(40, 'b')}));
    EXPECT_TRUE(exists_no_follow(child + "/" + std::string(37, 'e') + "/x")) << "not descended";
}

// A chain of 125 directories "d", each with a file "f", under "deep/": the
// walk empties it through each open directory, one name per deletion, down
// to where a child's path would pass 255 characters ("/cache/ufs/t/deep/" is
// 18; the directory at level k is 17 + 2k long, its "f" 19 + 2k).
TEST_F(PathRoom, RemoveAtDepthDeletesByNameInTheOpenDirectoryAndKeepsThe255Rule) {
    // Deeper than the last directory that fits, at level 119, so that several levels lie beyond
    // the reach of the walk.
    constexpr int DEPTH = 125;
    const std::string top = scratch("deep/");
    // Level 0 is the top itself, so the vector ends up with DEPTH + 1 entries. With its slash,
    // level k is 18 + 2k characters long.
    std::vector<std::string> levels = {top}; // levels[k]: the directory at level k, with '/'
    for (int k = 1; k <= DEPTH; ++k) {
        levels.push_back(levels.back() + "d/");
    }
    fs::create_directories(levels.back());
    for (const std::string& level : levels) {
        write_file(level + "f", "f");
    }
    ASSERT_EQ(levels[119].size() - 1, 255u) << "the deepest directory the walk enters";

    test::deletion_watch watch;
    EXPECT_EQ(answered(RFS_CMD_REMOVE, top + "*").status, RFS_STATUS_OK);
    for (int k = 0; k <= DEPTH; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        // At level 118 the file's path is 19 + 236 = 255 characters and is deleted; at level 119
        // it is 257 and stays.
        EXPECT_EQ(exists_no_follow(levels[static_cast<size_t>(k)] + "f"), k >= 119);
        // The file kept at level 119 makes the removal of that directory fail, and so on upwards:
        // each parent still holds its "d".
        EXPECT_TRUE(exists_no_follow(levels[static_cast<size_t>(k)])) << "the chain holds files";
    }
    // 119 files and 119 directories tried; each deletion names one entry of
    // the directory it sits in, whatever the depth.
    EXPECT_EQ(watch.deletions().size(), 238u);
    for (const test::deletion& d : watch.deletions()) {
        EXPECT_TRUE(d.relative && d.path.find('/') == std::string::npos)
            << d.call << "(" << d.path << ")";
        if (!d.relative) {
            break; // one is enough to show
        }
    }
}

// Another process swaps a directory for a link to elsewhere while the walk is
// inside it: the walk goes on in the directory it opened and never deletes
// through the link.
TEST_F(PathRoom, RemoveNeverDeletesThroughADirectorySwappedForALinkMidWalk) {
    const std::string tree = scratch("tree/");
    fs::create_directories(tree + "a");
    fs::create_directories(scratch("outside"));
    std::set<std::string> names;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i);
        names.insert(name);
        write_file(tree + "a/" + name, "tree");
        // Both directories hold the same ten names, so a deletion that went by path after the swap
        // would find a file to delete through the link instead of failing unnoticed.
        write_file(scratch("outside/") + name, "outside");
    }
    // After the walk's first deletion in "a": "a" moves away and a link to
    // "outside" takes its name.
    test::deletion_watch watch(1, [&] {
        // A rename changes the name but not the directory itself, so a descriptor already open on
        // it still reaches the same files under "moved".
        fs::rename(tree + "a", scratch("moved"));
        fs::create_directory_symlink(scratch("outside"), tree + "a");
    });
    EXPECT_EQ(answered(RFS_CMD_REMOVE, tree + "*").status, RFS_STATUS_OK);
    // The swap runs after the first deletion, so a second one proves the walk carried on past it.
    // Without that the checks below would say nothing about the swap.
    ASSERT_GT(watch.deletions().size(), 1u) << "the swap happened";
    EXPECT_EQ(names_in(scratch("outside")), names) << "nothing deleted through the link";
    EXPECT_EQ(names_in(scratch("moved")), std::set<std::string>{})
        << "the directory the walk opened was emptied";
    EXPECT_TRUE(fs::is_symlink(tree + "a")) << "the link is left alone";
}

// A directory of 900 entries, more than one read of the walk holds, where
// directories the walk goes into (each with 40 files of its own) sit among
// entries it keeps: links, FIFOs, names too long for the path rule, and
// entries it cannot delete (a read-only mount inside the tree, or the whole
// directory read-only). The walk must come back to its place after each
// child directory: every deletion is tried exactly once, in the order each
// directory lists its entries, and whatever could not go stays, status 0.
TEST_F(PathRoom, RemoveTriesEachEntryOnceInListingOrderAmongEntriesItKeeps) {
    enum class kind { directory, file, link, fifo, too_long, read_only_mount };
    // Entry i takes kind i % 6, so 900 entries give 150 of each kind, with "file" appearing twice
    // for 300. Kinds to delete alternate with kinds to keep all through the listing.
    const kind cycle[] = {kind::directory, kind::file,     kind::link,
                          kind::file,      kind::too_long, kind::fifo};
    struct kept_case {
        const char* name;
        bool read_only; // the named directory itself is a read-only tmpfs
    };
    for (const kept_case& c : {kept_case{"writable", false}, kept_case{"read-only", true}}) {
        SCOPED_TRACE(c.name);
        const std::string top = scratch(std::string(c.name) + "/"); // 21 or 22 characters
        // A mount of its own lets the whole directory turn read-only later without affecting the
        // rest of the scratch area.
        mount_tmpfs(top);
        std::map<std::string, kind> kinds;
        for (int i = 0; i < 900; ++i) {
            kind k = cycle[i % 6];
            // 200 % 6 is 2, so the mount takes the place of one link and the numbers of files and
            // directories stay the same in both runs.
            if (i == 200 && !c.read_only) {
                k = kind::read_only_mount;
            }
            char prefix[16];
            // Three padded digits cover 0 to 899, which makes each name unique and gives the fixed
            // name "e001-file" that the links point to.
            snprintf(prefix, sizeof prefix, "e%03d-", i);
            std::string name = prefix;
            const std::string path = top + name;
            switch (k) {
            case kind::directory:
                fs::create_directory(path + "dir");
                for (int f = 0; f < 40; ++f) {
                    write_file(path + "dir/file-" + std::to_string(f), "x");
                }
                name += "dir";
                break;
            case kind::file:
                write_file(path + "file", "f");
                name += "file";
                break;
            case kind::link:
                // The links share one target, which the walk deletes along the way in the writable
                // run. They may thus resolve or dangle when the walk meets them, and are expected
                // to stay either way.
                fs::create_symlink("e001-file", path + "link");
                name += "link";
                break;
            case kind::fifo:
                ASSERT_EQ(mkfifo((path + "fifo").c_str(), 0600), 0);
                name += "fifo";
                break;
            case kind::too_long: // a directory whose path is 256 characters or more
                // Fills the path to exactly 256 characters. For "writable/" the top has 22 and the
                // prefix 5, so 229 letters are added; the name itself is then 234 long, still
                // within the file system's limit of 255.
                name += std::string(CHILD_PATH_MAX + 1 - top.size() - name.size(), 'l');
                fs::create_directory(top + name);
                write_file(top + name + "/x", "x");
                break;
            case kind::read_only_mount:
                name += "mount";
                // Recorded after the mount of the top directory. TearDown unmounts in reverse
                // order, so this inner one goes first.
                mount_tmpfs(top + name);
                write_file(top + name + "/y", "y");
                ASSERT_EQ(
                    mount(nullptr, (top + name).c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                    0);
                break;
            }
            kinds[name] = k;
        }
        // Only now, after all entries exist, can the directory be made read-only.
        if (c.read_only) {
            ASSERT_EQ(mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        // What the walk tries, in each directory's own order: a file, or a
        // child directory's files and then the child.
        std::vector<std::string> expected;
        std::set<std::string> left;
        // The expected order is read from the finished directory, because creation order need not
        // be listing order. Nothing may be added or removed between this listing and the request.
        for (const auto& entry : fs::directory_iterator(top)) {
            const std::string name = entry.path().filename().string();
            switch (kinds.at(name)) {
            case kind::directory:
                for (const auto& file : fs::directory_iterator(top + name)) {
                    expected.push_back(file.path().filename().string());
                }
                // The child comes after its files because a directory can only be removed once it
                // is empty.
                expected.push_back(name);
                break;
            case kind::read_only_mount:
                // Both tries fail, the file on the read-only mount and then the directory that
                // serves as mount point, but they still belong in the list of tries.
                expected.insert(expected.end(), {"y", name});
                left.insert(name);
                break;
            case kind::file:
                expected.push_back(name);
                break;
            default:
                left.insert(name);
                break;
            }
            // On a read-only directory the tries are the same but nothing goes, so files and
            // directories are added to those left. Names already in the set are unaffected.
            if (c.read_only) {
                left.insert(name);
            }
        }
        // A repeated name would have overwritten its map entry and made the count smaller.
        ASSERT_EQ(kinds.size(), 900u);

        test::deletion_watch watch;
        std::string log;
        EXPECT_EQ(answered(RFS_CMD_REMOVE, top + "*", &log).status, RFS_STATUS_OK);
        EXPECT_EQ(log, "");
        std::vector<std::string> tried;
        for (const test::deletion& d : watch.deletions()) {
            tried.push_back(d.path);
        }
        // Comparing whole vectors checks number and order together, so a skipped or repeated entry
        // fails. The writable run expects 150 * 41 + 300 + 2 = 6452 tries, the read-only one 6450.
        EXPECT_EQ(tried, expected);
        EXPECT_EQ(names_in(top), left);
        for (const std::string& name : left) {
            if (kinds.at(name) == kind::too_long) {
                EXPECT_TRUE(exists_no_follow(top + name + "/x")) << name;
            } else if (kinds.at(name) == kind::directory) {
                EXPECT_TRUE(exists_no_follow(top + name + "/file-0")) << name;
            }
        }
    }
}

// ---- RFS_CMD_MOVE ----------------------------------------------------------------------

bytes joined(bytes head, const std::string& tail) {
    const bytes more = text_bytes(tail);
    head.insert(head.end(), more.begin(), more.end());
    return head;
}

TEST_F(PathRoom, MoveIsARenameAndRefusesMalformedData) {
    // A rename cannot cross file systems, so a separate mount makes that case fail without any
    // copy being attempted, and the source must keep its contents.
    mount_tmpfs(scratch("other"));
    const std::string too_long(RFS_PATH_ARG_MAX + 1, 'p');
    // Exactly at the limit, so it passes the length check and fails only because no such file
    // exists. One character more fails with the path length message instead.
    const std::string longest(RFS_PATH_ARG_MAX, 'p');
    const std::string pathlen = "pathlen is invalid\n\r";
    struct move_case {
        const char* name;
        bytes data;
        int8_t status;
        std::string log;
        std::string a, b, c; // contents of t/a, t/b, t/c afterwards; "" = missing
    };
    // An empty request fails on the data length, while missing terminators and overlong paths fail
    // on the path length, so the two log lines tell the checks apart. Bytes behind the second NUL
    // are ignored.
    const move_case cases[] = {
        {"onto a new name", move_bytes("t/a", "t/b"), RFS_STATUS_OK, "", "", "A", "C"},
        {"onto an existing file", move_bytes("t/a", "t/c"), RFS_STATUS_OK, "", "", "", "A"},
        {"bytes after the second NUL", joined(move_bytes("t/a", "t/c"), "junk"), RFS_STATUS_OK, "",
         "", "", "A"},
        {"missing source", move_bytes("t/none", "t/c"), RFS_STATUS_FAILED,
         "file: t/none not found\n\r", "A", "", "C"},
        {"longest source", move_bytes(longest, "t/c"), RFS_STATUS_FAILED,
         "file: " + longest + " not found\n\r", "A", "", "C"},
        {"between file systems", move_bytes("t/a", "t/other/a"), RFS_STATUS_FAILED,
         "file: move t/a t/other/a failed\n\r", "A", "", "C"},
        {"no data", {}, RFS_STATUS_FAILED, BAD_LENGTH, "A", "", "C"},
        {"source too long", move_bytes(too_long, "t/c"), RFS_STATUS_FAILED, pathlen, "A", "", "C"},
        {"destination too long", move_bytes("t/a", too_long), RFS_STATUS_FAILED, pathlen, "A", "",
         "C"},
        {"no NUL at all", text_bytes("t/a"), RFS_STATUS_FAILED, pathlen, "A", "", "C"},
        {"no second NUL", joined(with_nul("t/a"), "t/b"), RFS_STATUS_FAILED, pathlen, "A", "", "C"},
    };
    for (const move_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a successful move creates "b", so it is cleared here; removing a missing file is no
        // error. Writing "a" and "c" again truncates whatever the previous case left.
        fs::remove(scratch("b"));
        write_file(scratch("a"), "A");
        write_file(scratch("c"), "C");
        const answer got = ask(RFS_CMD_MOVE, c.data);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->status, c.status);
        EXPECT_TRUE(got.reply->data.empty());
        EXPECT_EQ(got.log, c.log);
        EXPECT_EQ(read_file(scratch("a")), c.a);
        EXPECT_EQ(read_file(scratch("b")), c.b);
        EXPECT_EQ(read_file(scratch("c")), c.c);
    }
}

// The assembler keeps the checksum byte right behind the data: with a
// checksum of 0 a reader that ran past the data would find its second NUL.
TEST_F(PathRoom, MoveNeverReadsPastItsDataForTheSecondNul) {
    write_file(scratch("a"), "A");
    // One NUL after the source and none after the destination, so the request is malformed by
    // exactly its last terminator.
    bytes data = joined(with_nul("t/a"), "t/b");
    uint8_t sum = 0;
    // Each round builds and sums the whole packet again, since an added byte also makes the data
    // longer. The loop ends only when the sum of the complete packet is 0.
    for (;;) {
        const bytes packet = test::packet(RFS_CMD_MOVE, 5, data);
        sum = rfs_checksum8(packet.data(), static_cast<uint16_t>(packet.size()));
        // The byte that would bring the present sum round to 256, which is 0 in eight bits: a sum
        // of 0xF0 gives 0x10.
        const uint8_t fix = static_cast<uint8_t>(0x100 - sum);
        if (sum == 0) {
            break;
        }
        // A slash would put the destination in a directory that does not exist, so a wrongly
        // accepted move would fail for another reason. A NUL would supply the very terminator the
        // test leaves out. Either is replaced by a harmless letter.
        data.push_back(fix == '/' || fix == 0 ? uint8_t{'b'} : fix);
    }
    // Skips "t/a" and its NUL, 4 bytes in all, leaving the name a reader that ran on into the
    // checksum would have used.
    const std::string destination(data.begin() + 4, data.end());
    const answer got = ask(RFS_CMD_MOVE, data);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->status, RFS_STATUS_FAILED);
    EXPECT_EQ(got.log, "pathlen is invalid\n\r");
    EXPECT_EQ(read_file(scratch("a")), "A");
    EXPECT_FALSE(exists_no_follow(destination));
}

// ---- RFS_CMD_CHDIR ---------------------------------------------------------------------

TEST_F(PathRoom, ChdirAnswersTheNewDirectoryWithASlashAppended) {
    fs::create_directories(scratch("sub"));
    write_file(scratch("sub/only_here"), "x");
    write_file(scratch("f"), "f");
    // "/cache/ufs/" and 117 characters: 128 in all; one more is 129.
    const std::string fits(117, 'w');
    const std::string too_long(118, 'w');
    fs::create_directories(std::string(RFS_UFS_ROOT) + fits);
    fs::create_directories(std::string(RFS_UFS_ROOT) + too_long);
    struct chdir_case {
        bytes request;
        int8_t status;
        std::string reply; // without its NUL
        std::string log;
        // Checked after failures too, because a failed answer does not by itself mean that the
        // directory stayed the same.
        std::string cwd_after;
    };
    // The slash is added without looking at what is there, so the root answers "//". Success
    // returns the resolved directory, with ".." worked out, and a failure echoes the requested
    // path, or nothing if the length was invalid. A missing path is logged without the "chdir:"
    // line, a plain file with it.
    const chdir_case cases[] = {
        {text_bytes("t/sub"), RFS_STATUS_OK, "/cache/ufs/t/sub/",
         "chdir: t/sub\n\rcurrent workdir: /cache/ufs/t/sub\n\r", "/cache/ufs/t/sub"},
        {text_bytes("/"), RFS_STATUS_OK, "//", "chdir: /\n\rcurrent workdir: /\n\r", "/"},
        {text_bytes("/cache/ufs/t/../t/sub/"), RFS_STATUS_OK, "/cache/ufs/t/sub/",
         "chdir: /cache/ufs/t/../t/sub/\n\rcurrent workdir: /cache/ufs/t/sub\n\r",
         "/cache/ufs/t/sub"},
        {text_bytes(fits), RFS_STATUS_OK, std::string(RFS_UFS_ROOT) + fits + "/",
         "chdir: " + fits + "\n\rcurrent workdir: /cache/ufs/" + fits + "\n\r",
         std::string(RFS_UFS_ROOT) + fits},
        // Too long to answer, but the working directory has moved all the same.
        {text_bytes(too_long), RFS_STATUS_FAILED, too_long,
         "chdir: " + too_long + "\n\rfile: " + too_long + " chdir resp failed\n\r",
         std::string(RFS_UFS_ROOT) + too_long},
        {text_bytes("t/f"), RFS_STATUS_FAILED, "t/f", "chdir: t/f\n\rfile: t/f chdir failed\n\r",
         "/cache/ufs"},
        {text_bytes("t/none"), RFS_STATUS_FAILED, "t/none", "file: t/none not found\n\r",
         "/cache/ufs"},
        {{}, RFS_STATUS_FAILED, "", BAD_LENGTH, "/cache/ufs"},
        {bytes(RFS_PATH_ARG_MAX + 1, 't'), RFS_STATUS_FAILED, "", BAD_LENGTH, "/cache/ufs"},
    };
    for (const chdir_case& c : cases) {
        SCOPED_TRACE(std::string(c.request.begin(), c.request.end()));
        // The working directory belongs to the whole process and the previous case may have moved
        // it, so each relative request starts again from the ufs root.
        ASSERT_EQ(chdir(RFS_UFS_ROOT), 0);
        const answer got = ask(RFS_CMD_CHDIR, c.request);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->status, c.status);
        // The terminator is part of the reply data, so even an empty answer carries one byte.
        EXPECT_EQ(got.reply->data, with_nul(c.reply));
        EXPECT_EQ(got.log, c.log);
        EXPECT_EQ(working_directory(), c.cwd_after);
    }
}

TEST_F(PathRoom, RelativePathsResolveInTheDirectoryChdirMovedTo) {
    fs::create_directories(scratch("sub"));
    write_file(scratch("sub/only_here"), "x");
    // Fails first to prove that the name cannot be found from the ufs root; the same request
    // succeeding later is then due to the chdir alone.
    EXPECT_EQ(answered(RFS_CMD_FIND, "only_here").status, RFS_STATUS_FAILED);
    EXPECT_EQ(answered(RFS_CMD_CHDIR, "t/sub").status, RFS_STATUS_OK);
    EXPECT_EQ(answered(RFS_CMD_FIND, "only_here").status, RFS_STATUS_OK);
    EXPECT_EQ(answered(RFS_CMD_MKDIR, "made_here").status, RFS_STATUS_OK);
    // Checked by absolute path, since the process now stands in t/sub and a "t/..." path would no
    // longer resolve.
    EXPECT_TRUE(fs::is_directory(scratch("sub/made_here")));
}

// ---- RFS_CMD_MKDIR ----------------------------------------------------------------------

TEST_F(PathRoom, MkdirMakesOneDirectoryWithMode0700) {
    write_file(scratch("f"), "f");
    fs::create_symlink("gone", scratch("dangling"));
    struct mkdir_case {
        bytes request;
        int8_t status;
        std::string log;
    };
    // The order matters: the second "t/new" fails because the first one made it, and nothing is
    // reset between cases. The "mkdir:" line appears only once the existence check has passed.
    const mkdir_case cases[] = {
        {text_bytes("t/new"), RFS_STATUS_OK, "mkdir: t/new\n\r"},
        {text_bytes("t/new"), RFS_STATUS_FAILED, "file: t/new is already exit\n\r"},
        {text_bytes("t/f"), RFS_STATUS_FAILED, "file: t/f is already exit\n\r"},
        {text_bytes("t/no/parent"), RFS_STATUS_FAILED,
         "mkdir: t/no/parent\n\rfile: t/no/parent mkdir failed\n\r"},
        // A dangling link is missing to access() but is in mkdir()'s way.
        {text_bytes("t/dangling"), RFS_STATUS_FAILED,
         "mkdir: t/dangling\n\rfile: t/dangling mkdir failed\n\r"},
        {{}, RFS_STATUS_FAILED, BAD_LENGTH},
        {bytes(RFS_PATH_ARG_MAX + 1, 'm'), RFS_STATUS_FAILED, BAD_LENGTH},
    };
    for (const mkdir_case& c : cases) {
        SCOPED_TRACE(std::string(c.request.begin(), c.request.end()));
        const answer got = ask(RFS_CMD_MKDIR, c.request);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->status, c.status);
        EXPECT_TRUE(got.reply->data.empty());
        EXPECT_EQ(got.log, c.log);
    }
    struct stat made {};
    ASSERT_EQ(stat(scratch("new").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    // The mask covers the set-id and sticky bits as well as the permissions, so none of them may
    // be set on the new directory either.
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    // The failed request for t/no/parent must not leave the missing parent behind.
    EXPECT_FALSE(exists_no_follow(scratch("no")));
}

} // namespace
