// The storage roots the service prepares at start.
#pragma once

constexpr const char UFS_ROOT[] = "/cache/ufs/";
constexpr const char SD_ROOT[] = "/media/sdcard/";
constexpr const char ACDB_ROOT[] = "/data/acdb/";

// Creates each missing root (mode 0700) and makes the ufs root the working
// directory. Results are not looked at.
void prepare_storage_roots();
