/*
 * The initial RAM disk the boot loader placed: its kernel virtual range
 * (init/initramfs.cpp) and its physical start and size
 * (init/do_mounts_initrd.cpp), as the early device-tree scan records them;
 * and the unpacker of the archives that fill the initial root.
 */
#pragma once

#include <zelvo/types.h>

extern unsigned long initrd_virt_start;
extern unsigned long initrd_virt_end;
/* Set when the RAM disk may lie below the lowest usable memory. */
extern int initrd_below_start_ok;

/* The asynchronous domain the unpacking job runs in (init/initramfs.cpp). */
struct async_domain;
extern struct async_domain initramfs_domain;

extern phys_addr_t initrd_phys_start;
extern unsigned long initrd_phys_size;

/* "retain_initrd" and "initramfs_async=". */
extern int retain_initrd_flag;
extern bool initramfs_async_flag;

/* Unpacks every archive in buf into the current root: null, or the first error's text. */
const char *initramfs_unpack(const char *buf, unsigned long len);
/*
 * The same in steps, as a decompressor feeds it: begin, any number of
 * pieces through cpio_flush (which returns the piece's length, or -1 once an
 * error is set), then end, which returns the first error's text.
 */
void initramfs_unpack_begin(void);
long cpio_flush(void *buf, unsigned long len);
const char *initramfs_unpack_end(void);
/* The "rootfs" initcall: schedules the unpacking job. */
int initramfs_populate(void);
/* The job: the built-in archive, then the RAM disk, whose memory it then frees. */
void initramfs_populate_job(void *unused, u64 cookie);
/* Returns the RAM disk's pages to the page allocator. */
void initrd_memory_free(unsigned long start, unsigned long end);
