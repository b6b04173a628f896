/* Conversions between inode modes, file-type codes and directory-entry types. */
#include <zelvo/fs_types.h>
#include <zelvo/stat.h>

// Translates in two steps, inode mode to file-type code and code to directory-entry type, using
// constant tables and no other state. S_IFDIR, 0040000, gives index 4, then FT_DIR, then DT_DIR.
static const unsigned char fs_dtype_by_ftype[FT_MAX] = {
	[FT_UNKNOWN] = DT_UNKNOWN, [FT_REG_FILE] = DT_REG, [FT_DIR] = DT_DIR,	[FT_CHRDEV] = DT_CHR,
	[FT_BLKDEV] = DT_BLK,	   [FT_FIFO] = DT_FIFO,	   [FT_SOCK] = DT_SOCK, [FT_SYMLINK] = DT_LNK,
};

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
	// Without this test a code of FT_MAX or more would read past the table.
	if (filetype >= FT_MAX)
		return DT_UNKNOWN;
	return fs_dtype_by_ftype[filetype];
}

// Indexed by the mode's type bits, (mode & S_IFMT) >> 12.
static const unsigned char fs_ftype_by_dtype[16] = {
	[0] = FT_UNKNOWN,	[DT_FIFO] = FT_FIFO, [DT_CHR] = FT_CHRDEV, [3] = FT_UNKNOWN,
	[DT_DIR] = FT_DIR,	[5] = FT_UNKNOWN,    [DT_BLK] = FT_BLKDEV, [7] = FT_UNKNOWN,
	[DT_REG] = FT_REG_FILE, [9] = FT_UNKNOWN,    [DT_LNK] = FT_SYMLINK, [11] = FT_UNKNOWN,
	[DT_SOCK] = FT_SOCK,	[13] = FT_UNKNOWN,   [14] = FT_UNKNOWN,	   [15] = FT_UNKNOWN,
};

// The mask leaves four bits, so the index stays within 0 to 15.
unsigned char fs_umode_to_ftype(umode_t mode) { return fs_ftype_by_dtype[(mode & S_IFMT) >> 12]; }

unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }
