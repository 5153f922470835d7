// SPDX-License-Identifier: MIT
#include "peer/tool/text_format.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace peer_tool {

std::string mode_string(uint32_t mode) {
    char text[11];
    // The type bits are one field holding a single value, not separate flags, hence the mask and
    // the switch. Regular files take the default '-', as does any type not listed.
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
    // The mask walks from the owner's read bit down to the others' execute bit. For 0640 the bits
    // 0400, 0200 and 0040 match, which gives "rw-r-----".
    for (int i = 0; i < 9; ++i) {
        text[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    }
    // The special bits share the execute positions, so they must come after the loop, which would
    // overwrite them. The case of the letter keeps the execute bit visible: 04755 gives
    // "rwsr-xr-x", 04644 gives "rwSr--r--".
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

wide_count::wide_count(uint64_t value) {
    add_at(0, value);
}

void wide_count::add_at(size_t limb, uint64_t value) {
    for (; value != 0 && limb < limbs_.size(); ++limb) {
        const uint64_t sum = uint64_t{limbs_[limb]} + (value & 0xFFFFFFFFu);
        limbs_[limb] = static_cast<uint32_t>(sum);
        value = (value >> 32) + (sum >> 32);
    }
}

wide_count wide_count::product(uint64_t a, uint64_t b) {
    const uint64_t a_halves[2] = {a & 0xFFFFFFFFu, a >> 32};
    const uint64_t b_halves[2] = {b & 0xFFFFFFFFu, b >> 32};
    wide_count result;
    for (size_t i = 0; i < 2; ++i) {
        for (size_t j = 0; j < 2; ++j) {
            result.add_at(i + j, a_halves[i] * b_halves[j]);
        }
    }
    return result;
}

uint32_t wide_count::divide(uint32_t divisor) {
    uint64_t remainder = 0;
    for (size_t limb = limbs_.size(); limb-- > 0;) {
        const uint64_t current = (remainder << 32) | limbs_[limb];
        limbs_[limb] = static_cast<uint32_t>(current / divisor);
        remainder = current % divisor;
    }
    return static_cast<uint32_t>(remainder);
}

bool wide_count::operator<(const wide_count& other) const {
    for (size_t limb = limbs_.size(); limb-- > 0;) {
        if (limbs_[limb] != other.limbs_[limb]) {
            return limbs_[limb] < other.limbs_[limb];
        }
    }
    return false;
}

bool wide_count::below(uint64_t value) const {
    return limbs_[3] == 0 && limbs_[2] == 0 && ((uint64_t{limbs_[1]} << 32) | limbs_[0]) < value;
}

long double wide_count::approximate() const {
    long double value = 0;
    for (size_t limb = limbs_.size(); limb-- > 0;) {
        value = value * 4294967296.0L + limbs_[limb];
    }
    return value;
}

std::string wide_count::decimal() const {
    wide_count rest = *this;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + rest.divide(10)));
    } while (!rest.below(1));
    return digits;
}

std::string human_size(const wide_count& bytes) {
    if (bytes.below(1024)) {
        return bytes.decimal();
    }
    const char* units = "KMGTPEZY";
    long double value = bytes.approximate() / 1024.0L;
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
    if (used == 0) {
        return 0;
    }
    // The least p with p * (used + available) >= 100 * used, that is
    // p * available >= (100 - p) * used: products that cannot wrap.
    for (unsigned percent = 1; percent < 100; ++percent) {
        if (!(wide_count::product(percent, available) < wide_count::product(100 - percent, used))) {
            return percent;
        }
    }
    return 100;
}

// The value is unsigned, so 0 is the earliest time; in a zone west of Greenwich it prints as a
// date in 1969.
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
    // An unlisted type keeps its number, in capital hex digits without leading zeros, so it can
    // still be looked up.
    char text[32];
    snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(type));
    return text;
}

// The byte count and the rate cover only what this run moved. A file resumed at 1000 that moved
// 500 more reports 500 bytes, and the start is named separately. A duration of zero prints a rate
// of 0.0 instead of dividing by it.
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

// Only the file count has a singular form: 1 gives "1 file", 0 gives "0 files". The rate is in
// decimal megabytes here too: 40960 bytes in 0.5 s is 0.08, printed as 0.1.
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
