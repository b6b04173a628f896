/*
 * The initial RAM disk the boot loader placed: its kernel virtual range
 * (init/initramfs.cpp) and its physical start and size
 * (init/do_mounts_initrd.cpp), as the early device-tree scan records them.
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
