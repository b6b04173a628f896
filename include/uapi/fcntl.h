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
