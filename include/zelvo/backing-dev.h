/*
 * Backing devices (mm/backing-dev.cpp): the storage behind a set of
 * mappings. Only what super blocks need so far: counted records with a
 * registered name, and the shared no-op device of instances without their
 * own. Write-back contexts and their lists come with write-back.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/kref.h>
#include <stdarg.h>

struct inode;

/* Capabilities. */
#define BDI_CAP_WRITEBACK 0x1
#define BDI_CAP_WRITEBACK_ACCT 0x2
#define BDI_CAP_STRICTLIMIT 0x4

struct backing_dev_info {
	u64 id;
	/* On the list of registered devices. */
	struct list_head bdi_list;
	unsigned long ra_pages;
	unsigned long io_pages;
	struct kref refcnt;
	unsigned int capabilities;
	/* Set between registration and unregistration. */
	bool registered;
	char dev_name[64];
};

extern struct backing_dev_info noop_backing_dev_info;

struct backing_dev_info *bdi_alloc(int node_id);
__attribute__((format(printf, 2, 3))) int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...);
int bdi_register_formatted(struct backing_dev_info *bdi, const char *fmt, va_list args);
void bdi_unregister(struct backing_dev_info *bdi);
static inline struct backing_dev_info *bdi_get(struct backing_dev_info *bdi)
{
	kref_get(&bdi->refcnt);
	return bdi;
}
void bdi_put(struct backing_dev_info *bdi);
/* The device behind an inode's pages: its super block's, or the no-op device. */
struct backing_dev_info *inode_to_bdi(struct inode *inode);
