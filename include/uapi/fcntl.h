/* Directory-descriptor values and flags of the *at system calls. */
#pragma once

/* The working directory as a directory descriptor. */
#define AT_FDCWD (-100)
/* An empty path name names the descriptor's own file. */
#define AT_EMPTY_PATH 0x1000

/* Open flags kept on the file. Reads leave the access time alone. */
#define O_NOATIME 0x40000
