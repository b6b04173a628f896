/* Open flags, directory-descriptor values and flags of the *at system calls. */
#pragma once

#define O_ACCMODE 0x3
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_NONBLOCK 0x800
#define O_CLOEXEC 0x80000

/* The working directory as a directory descriptor. */
#define AT_FDCWD (-100)
/* An empty path name names the descriptor's own file. */
#define AT_EMPTY_PATH 0x1000
/* Other *at flags. */
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EACCESS 0x200
/* name_to_handle_at: an identifier only, that need not open again. */
#define AT_HANDLE_FID 0x200

/* Open flags of this architecture. */
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_DSYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_LARGEFILE 0x10000
#define O_DIRECT 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define __O_SYNC 0x100000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define O_NDELAY O_NONBLOCK

/* The argument record of openat2; callers may pass a larger one whose tail is zero. */
struct open_how {
	unsigned long long flags;
	unsigned long long mode;
	unsigned long long resolve;
};
static_assert(sizeof(struct open_how) == 24);
#define OPEN_HOW_SIZE_VER0 24

#define RESOLVE_NO_XDEV 0x01
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#define RESOLVE_IN_ROOT 0x10
#define RESOLVE_CACHED 0x20

/* close_range flags. */
#define CLOSE_RANGE_UNSHARE (1U << 1)
#define CLOSE_RANGE_CLOEXEC (1U << 2)

/* Access-check modes. */
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4
