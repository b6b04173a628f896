/* Anonymous memory files and their seals (mm/memfd.cpp). */
#pragma once

#include <zelvo/types.h>
/* F_ADD_SEALS and F_GET_SEALS. */
#include <zelvo/fcntl.h>

struct file;

/* memfd_create flags. */
#define MFD_CLOEXEC 0x0001U
#define MFD_ALLOW_SEALING 0x0002U
#define MFD_HUGETLB 0x0004U
#define MFD_NOEXEC_SEAL 0x0008U
#define MFD_EXEC 0x0010U
/* With MFD_HUGETLB, bits 26 to 31 carry a page-size code. */
#define MFD_HUGE_SHIFT 26
#define MFD_HUGE_MASK 0x3FU

/* The caller's part of a name, with its terminator. */
#define MFD_NAME_MAX_LEN 250
#define MFD_NAME_PREFIX "memfd:"

/* Where the file's seals are kept, or null when it is no tmpfs file. */
u32 *memfd_seals_of_file(struct file *file);
/* fcntl's seal commands: the seals, 0 or a negative error. */
long memfd_seal_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
long ksys_memfd_create(const char __user *uname, unsigned int flags);
