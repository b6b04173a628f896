/* File-type codes of inodes and directory entries (fs/fs_types.cpp). */
#pragma once

#include <zelvo/types.h>

/* Directory-entry types (d_type): the mode's type bits shifted down. */
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

/* The file systems' own type codes, as stored on disk by several of them. */
#define FT_UNKNOWN 0
#define FT_REG_FILE 1
#define FT_DIR 2
#define FT_CHRDEV 3
#define FT_BLKDEV 4
#define FT_FIFO 5
#define FT_SOCK 6
#define FT_SYMLINK 7
#define FT_MAX 8

/* d_type of a type code (0 for codes from FT_MAX). */
unsigned char fs_ftype_to_dtype(unsigned int filetype);
/* The type code of a mode's type bits. */
unsigned char fs_umode_to_ftype(umode_t mode);
/* d_type of a mode (0 for type bits that name no file type). */
unsigned char fs_umode_to_dtype(umode_t mode);
