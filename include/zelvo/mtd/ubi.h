/*
 * The kernel's interface to UBI volumes: open a volume, read, write, map
 * and unmap its logical eraseblocks, describe devices and volumes, and
 * hear about volumes coming and going (drivers/mtd/ubi/kapi.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/notifier.h>
#include <zelvo/scatterlist.h>

struct device;
struct ubi_volume_desc;

/* Open modes. */
enum {
	UBI_READONLY = 1,
	UBI_READWRITE,
	UBI_EXCLUSIVE,
	UBI_METAONLY,
};

/* Volume events, the action of the notifier chain; the data is a ubi_notification. */
enum {
	UBI_VOLUME_ADDED,
	UBI_VOLUME_REMOVED,
	UBI_VOLUME_RESIZED,
	UBI_VOLUME_RENAMED,
	UBI_VOLUME_SHUTDOWN,
	UBI_VOLUME_UPDATED,
};

struct ubi_device_info {
	int ubi_num;
	int leb_size;
	int leb_start;
	int min_io_size;
	int max_write_size;
	int ro_mode;
	dev_t cdev;
};

struct ubi_volume_info {
	int ubi_num;
	int vol_id;
	int size;
	long long used_bytes;
	int used_ebs;
	int vol_type;
	int corrupted;
	int upd_marker;
	int alignment;
	int usable_leb_size;
	int name_len;
	const char *name;
	dev_t cdev;
	struct device *dev;
};

struct ubi_notification {
	struct ubi_device_info di;
	struct ubi_volume_info vi;
};

/* The entries of a scatter-gather read cursor. */
#define UBI_MAX_SG_COUNT 64

/*
 * Where a scatter-gather read goes on: the entry (list_pos) and the byte
 * in it (page_pos). Successive reads continue where the last one ended.
 */
struct ubi_sgl {
	int list_pos;
	int page_pos;
	struct scatterlist sg[UBI_MAX_SG_COUNT];
};

static inline void ubi_sgl_init(struct ubi_sgl *usgl)
{
	usgl->list_pos = 0;
	usgl->page_pos = 0;
}

struct ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode);
struct ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode);
struct ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode);
void ubi_close_volume(struct ubi_volume_desc *desc);

[[nodiscard]] int ubi_leb_read(struct ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check);
/* As ubi_leb_read, into the cursor's entries from where it stands. */
[[nodiscard]] int ubi_leb_read_sg(struct ubi_volume_desc *desc, int lnum, struct ubi_sgl *sgl, int offset, int len,
				  int check);
[[nodiscard]] int ubi_leb_write(struct ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len);
[[nodiscard]] int ubi_leb_change(struct ubi_volume_desc *desc, int lnum, const void *buf, int len);
[[nodiscard]] int ubi_leb_erase(struct ubi_volume_desc *desc, int lnum);
[[nodiscard]] int ubi_leb_unmap(struct ubi_volume_desc *desc, int lnum);
[[nodiscard]] int ubi_leb_map(struct ubi_volume_desc *desc, int lnum);
int ubi_is_mapped(struct ubi_volume_desc *desc, int lnum);

int ubi_get_device_info(int ubi_num, struct ubi_device_info *di);
void ubi_get_volume_info(struct ubi_volume_desc *desc, struct ubi_volume_info *vi);
int ubi_sync(int ubi_num);
int ubi_flush(int ubi_num, int vol_id, int lnum);

/* Unless ignore_existing, the notifier hears UBI_VOLUME_ADDED for every volume before this returns. */
int ubi_register_volume_notifier(struct notifier_block *nb, int ignore_existing);
int ubi_unregister_volume_notifier(struct notifier_block *nb);
