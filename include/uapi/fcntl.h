/* Open flags and directory-descriptor conventions of this architecture. */
#pragma once

#define O_ACCMODE 0x3
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_NONBLOCK 0x800
#define O_CLOEXEC 0x80000

/* The working directory as a directory descriptor. */
#define AT_FDCWD -100
/* An empty path names the descriptor itself. */
#define AT_EMPTY_PATH 0x1000
