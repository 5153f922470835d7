/* SPDX-License-Identifier: MIT */
/* rfs_file: files and directories over the client (rfs_client.h), in the
 * manner of POSIX: a table of open files that keeps each one's position,
 * reads and writes of any size in packet-sized chunks, and exchanges the
 * link lost sent again only once what happened is known, so no write is
 * made twice. Optional, beside the core; freestanding like it (no heap, no
 * stdio, no POSIX). The caller owns the table, as it owns the client.
 *
 *   static struct rfs_files files;
 *   rfs_files_start(&files, &client);
 *   int file = rfs_file_open(&files, "/cache/ufs/log.txt",
 *                            RFS_OPEN_WRONLY | RFS_OPEN_CREAT | RFS_OPEN_APPEND, 0644);
 *   if (file >= 0) {
 *       rfs_file_write(&files, file, "boot\n", 5);
 *       rfs_file_close(&files, file);
 *   }
 *
 * Every call returns a count, a position or a handle (0 or more) or a
 * negative result: the core's (rfs_result.h) or one of the RFS_FILE_ codes
 * below, which tell why the service refused, as far as a follow-up query
 * can; rfs_file_result_name names both. */
#ifndef RFS_FILE_H
#define RFS_FILE_H

#include "client/rfs_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The open files a table holds; a port may define it. */
#ifndef RFS_FILE_MAX_OPEN
#define RFS_FILE_MAX_OPEN 4
#endif
/* How many times one exchange is made before a call gives up. */
#ifndef RFS_FILE_ATTEMPTS
#define RFS_FILE_ATTEMPTS 16
#endif

enum rfs_file_result {
    RFS_FILE_EXIST = -32,        /* the path exists: a create with RFS_OPEN_EXCL, or mkdir */
    RFS_FILE_NO_FILE = -33,      /* no such file (and no RFS_OPEN_CREAT) */
    RFS_FILE_NO_PATH = -34,      /* the parent directory is missing */
    RFS_FILE_NO_CARD = -35,      /* a path under /media/sdcard/ with no card in */
    RFS_FILE_IS_DIRECTORY = -36, /* the path is a directory */
    RFS_FILE_DENIED = -37,       /* refused for a reason the service does not tell */
    RFS_FILE_TOO_MANY = -38,     /* every entry of the table is in use */
    RFS_FILE_BAD_HANDLE = -39,   /* not a handle of an open file */
    RFS_FILE_RESTARTED = -40,    /* the service restarted: the file was closed by it */
    RFS_FILE_MISMATCH = -41      /* read back, the written range is not what was written */
};

/* rfs_file_rename: refuse (RFS_FILE_EXIST) when the destination exists. */
#define RFS_RENAME_NO_REPLACE 0x1u

/* A short English name of any result of the file layer: its own codes'
 * ("no path", ...), and the core's for every other (rfs_result_name). */
const char* rfs_file_result_name(int result);

/* The state bit of an entry in use (rfs_file.c keeps the others). */
#define RFS_FILE_STATE_OPEN 0x01u

/* One open file. The position is this side's: the service's is the same
 * whenever `state` says so. */
struct rfs_file {
    int32_t fd;
    uint32_t position;
    uint32_t state;         /* state bits (rfs_file.c) */
    uint32_t size;          /* the file's size as this side knows it, once known */
    uint32_t written_from;  /* the range written since the last verify: its start, */
    uint32_t written_count; /* its length */
    uint32_t written_crc;   /* and the CRC-32 of its bytes as sent */
};

/* The table. It may live in memory a reset leaves alone (a no-init
 * section): rfs_files_start then closes on the service what the earlier run
 * left open. */
struct rfs_files {
    uint32_t marker; /* RFS_FILES_MARKER while the table may list descriptors */
    struct rfs_client* client;
    struct rfs_file file[RFS_FILE_MAX_OPEN];
    const void* walker; /* the directory reader whose walk the service has */
    uint32_t retried;   /* exchanges sent again since the start: a link's figure */
};

/* Binds the table to a client. When the table still lists descriptors of an
 * earlier run (a reset came before their close), closes each on the
 * service; then every entry is free. Returns how many it closed, or a
 * negative result. */
int rfs_files_start(struct rfs_files* files, struct rfs_client* client);

/* flags and mode as rfs_open's (RFS_OPEN_* in protocol/requests.h); with RFS_OPEN_APPEND the
 * position starts at the end. Returns a handle. */
int rfs_file_open(struct rfs_files* files, const char* path, uint32_t flags, uint32_t mode);
/* Up to count bytes from the position; 0 at the end of the file. */
int32_t rfs_file_read(struct rfs_files* files, int file, void* buffer, size_t count);
/* count bytes at the position (at the end with RFS_OPEN_APPEND); fewer only when
 * the service wrote fewer (a full disk). */
int32_t rfs_file_write(struct rfs_files* files, int file, const void* data, size_t count);
/* Optional (rfs_file.c compiled with RFS_FILE_POLL defined: about 800 bytes
 * of code more): the non-blocking form of a read or a write, for a superloop: the same
 * chunks, sending again and bookkeeping (the position, a restart, the range
 * a verify checks), each exchange stepped by rfs_poll, so that no call
 * waits in the transport's read.
 *
 *   struct rfs_file_transfer transfer;
 *   int32_t result = rfs_file_start_read(&files, &transfer, file, buffer, sizeof buffer);
 *   while (result == RFS_MORE) {
 *       other_work();
 *       result = rfs_file_poll(&files, &transfer);
 *   }
 *   (result: the count, as rfs_file_read returns it, or a negative result)
 *
 * The caller keeps the transfer, and the buffer or data, until the end; the
 * transport's lock is held while an exchange of it is in progress. */
struct rfs_file_transfer {
    uint8_t* bytes;
    uint32_t count;
    uint32_t done;
    uint32_t start; /* the position of the chunk in flight */
    uint32_t want;  /* its size */
    int32_t result;
    uint8_t file;
    bool writing;
    uint8_t stage;    /* what is in flight (rfs_file.c) */
    uint8_t attempts; /* the chunk's losses in a row */
    uint8_t
        halvings;  /* of the next chunk's most: one more after a loss, one less after a success */
    uint8_t tries; /* the lseek's in flight */
};
/* RFS_MORE while the transfer goes on (then rfs_file_poll), or at once its
 * end, as rfs_file_poll's. */
int32_t rfs_file_start_read(struct rfs_files* files, struct rfs_file_transfer* transfer, int file,
                            void* buffer, size_t count);
int32_t rfs_file_start_write(struct rfs_files* files, struct rfs_file_transfer* transfer, int file,
                             const void* data, size_t count);
/* One step, waiting for nothing: RFS_MORE, then what rfs_file_read or
 * rfs_file_write would have returned (and that again). */
int32_t rfs_file_poll(struct rfs_files* files, struct rfs_file_transfer* transfer);
/* whence: RFS_WHENCE_SET, RFS_WHENCE_CUR, RFS_WHENCE_END. Returns the new position. */
int32_t rfs_file_seek(struct rfs_files* files, int file, int32_t offset, int32_t whence);
/* The entry is free afterwards whatever the service answers. */
int rfs_file_close(struct rfs_files* files, int file);
/* The position, without an exchange (as this side keeps it). */
RFS_INLINE int32_t rfs_file_tell(const struct rfs_files* files, int file) {
    return files != NULL && file >= 0 && file < RFS_FILE_MAX_OPEN &&
                   (files->file[file].state & RFS_FILE_STATE_OPEN) != 0
               ? (int32_t)files->file[file].position
               : RFS_FILE_BAD_HANDLE;
}
/* The size: without an exchange once this side knows it (created empty,
 * sought to the end, truncated, asked once), grown by this handle's writes;
 * a write through another handle or task is seen only by asking the
 * service (rfs_fsize). */
int32_t rfs_file_size(struct rfs_files* files, int file);
/* The file cut (or grown with zeros) to length; the position stays. */
int rfs_file_truncate(struct rfs_files* files, int file, uint32_t length);
/* What was written reaches the service's storage (its fsync). */
int rfs_file_sync(struct rfs_files* files, int file);
/* Reads back the range written since the last verify (the writes that
 * followed one another; a write elsewhere starts a new range) and compares
 * its CRC-32 with that of the bytes sent: RFS_OK, or RFS_FILE_MISMATCH when
 * the link changed bytes on the way. The position stays. */
int rfs_file_verify(struct rfs_files* files, int file);

/* The path commands, sent again while the link loses them. mkdir and remove
 * first learn whether a lost one took effect (a find); remove of a
 * directory empties it and keeps the directory itself. */
int rfs_file_mkdir(struct rfs_files* files, const char* path);
int rfs_file_remove(struct rfs_files* files, const char* path);
/* The service's move, which replaces an existing destination; with
 * RFS_RENAME_NO_REPLACE the destination is asked first and an existing one
 * refused with RFS_FILE_EXIST (a check before the move: a task that makes
 * the destination in between is not seen). A lost move is sent again only
 * while the source is still there. */
int rfs_file_rename(struct rfs_files* files, const char* source, const char* destination,
                    uint32_t flags);
int rfs_file_stat(struct rfs_files* files, const char* path, struct rfs_stat_record* record);

/* A directory reader. The service keeps one walk for the whole link; a
 * reader whose walk another took (a nested walk), that idled too long or
 * whose step was lost walks again from the start and skips the entries it
 * has returned (an entry made or removed in between can then be missed or
 * seen twice). */
struct rfs_dir {
    struct rfs_list_walk walk;
    uint32_t returned; /* entries handed out */
};
int rfs_dir_open(struct rfs_files* files, struct rfs_dir* dir, const char* path);
/* RFS_OK with the next entry; an entry with name_length 0 is the end. */
int rfs_dir_read(struct rfs_files* files, struct rfs_dir* dir, struct rfs_list_entry* entry);

#ifdef __cplusplus
}
#endif

#endif
