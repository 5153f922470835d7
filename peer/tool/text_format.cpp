// SPDX-License-Identifier: MIT
#include "peer/tool/text_format.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace peer_tool {

std::string mode_string(uint32_t mode) {
    char text[11];
    switch (mode & S_IFMT) {
    case S_IFDIR:
        text[0] = 'd';
        break;
    case S_IFLNK:
        text[0] = 'l';
        break;
    case S_IFCHR:
        text[0] = 'c';
        break;
    case S_IFBLK:
        text[0] = 'b';
        break;
    case S_IFIFO:
        text[0] = 'p';
        break;
    case S_IFSOCK:
        text[0] = 's';
        break;
    default:
        text[0] = '-';
        break;
    }
    const char* letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        text[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    }
    if (mode & S_ISUID)
        text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = (mode & S_IXOTH) ? 't' : 'T';
    text[10] = 0;
    return text;
}

std::string file_type_name(uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "regular file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "symbolic link";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFIFO:
        return "fifo";
    case S_IFSOCK:
        return "socket";
    default:
        return "unknown type";
    }
}

std::string decimal(wide_count value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::string human_size(wide_count bytes) {
    if (bytes < 1024) {
        return decimal(bytes);
    }
    const char* units = "KMGTPEZY";
    long double value = static_cast<long double>(bytes) / 1024.0L;
    int unit = 0;
    while (value >= 1024.0L && units[unit + 1] != 0) {
        value /= 1024.0L;
        ++unit;
    }
    char text[64];
    snprintf(text, sizeof text, "%.1Lf%c", value, units[unit]);
    return text;
}

unsigned use_percent(uint64_t used, uint64_t available) {
    const wide_count usable = wide_count{used} + available;
    return usable == 0 ? 0 : static_cast<unsigned>((wide_count{used} * 100 + usable - 1) / usable);
}

std::string format_time(uint32_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    localtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string fs_type_name(uint64_t type) {
    switch (type) {
    case 0x01021994:
        return "tmpfs";
    case 0xEF53:
        return "ext2/3/4";
    case 0x4D44:
        return "vfat";
    case 0x2011BAB0:
        return "exfat";
    case 0xF2F52010:
        return "f2fs";
    case 0x9123683E:
        return "btrfs";
    case 0x58465342:
        return "xfs";
    case 0x794C7630:
        return "overlay";
    case 0x73717368:
        return "squashfs";
    case 0x9FA0:
        return "proc";
    case 0x62656572:
        return "sysfs";
    case 0x5346544E:
        return "ntfs";
    default:
        break;
    }
    char text[32];
    snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(type));
    return text;
}

std::string transfer_summary(const char* verb, const peer::transfer_result& result) {
    // MB/s in decimal megabytes, as transfer tools print them.
    const double rate =
        result.seconds > 0 ? static_cast<double>(result.transferred) / result.seconds / 1e6 : 0;
    char text[160];
    snprintf(text, sizeof text, "1 file %s, %llu bytes in %.3f s (%.1f MB/s)", verb,
             static_cast<unsigned long long>(result.transferred), result.seconds, rate);
    std::string line = text;
    if (result.start > 0) {
        line += ", resumed at byte " + std::to_string(result.start);
    }
    return line;
}

std::string tree_summary(const char* verb, size_t files, size_t skipped, uint64_t bytes,
                         double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
    char text[200];
    snprintf(text, sizeof text, "%zu file%s %s, %zu skipped, %llu bytes in %.3f s (%.1f MB/s)",
             files, files == 1 ? "" : "s", verb, skipped, static_cast<unsigned long long>(bytes),
             seconds, rate);
    return text;
}

} // namespace peer_tool
