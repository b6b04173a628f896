/*
 * The firmware loader's own records: the shared image buffer, the request
 * flags, the fallback settings and the pieces the loader's files share.
 */
#pragma once

#include <zelvo/firmware.h>
#include <zelvo/completion.h>
#include <zelvo/device.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>

enum fw_state {
	FWSTATE_UNKNOWN = 0,
	FWSTATE_LOADING = 1,
	FWSTATE_DONE = 2,
	FWSTATE_ABORTED = 3,
};

enum fw_opt : u32 {
	FWREQ_UEVENT = 1,
	FWREQ_NOWAIT = 2,
	FWREQ_USERHELPER = 4,
	FWREQ_NO_WARN = 8,
	FWREQ_NOCACHE = 16,
	FWREQ_NOFALLBACK_SYSFS = 32,
	FWREQ_FALLBACK_PLATFORM = 64,
	FWREQ_PARTIAL = 128,
};

struct firmware_lookup_cache {
	spinlock_t lock;
	struct list_head head;
};

struct page;

/* One image being loaded or loaded, shared by the requests for its name. */
struct firmware_buf {
	struct kref ref;
	struct list_head list;
	struct firmware_lookup_cache *cache;
	struct completion done;
	int state;
	void *data;
	size_t size;
	/* The caller's buffer size; 0 when the loader owns the buffer. */
	size_t allocated_size;
	size_t offset;
	u32 opt_flags;
	bool is_paged_buf;
	struct page **pages;
	int nr_pages;
	int page_array_size;
	bool need_uevent;
	struct list_head pending_list;
	const char *fw_name;
};

/* The fallback's settings, in this order. */
struct firmware_fallback_config {
	unsigned int force_sysfs_fallback;
	unsigned int ignore_sysfs_fallback;
	int old_timeout;
	int loading_timeout;
};
extern struct firmware_fallback_config fw_fallback_config;

/* State changes, the pending list, the fallback files and assignment. */
extern struct mutex firmware_lock;
extern struct list_head firmware_pending_list;
extern struct firmware_lookup_cache firmware_cache;

static inline bool fw_state_is(const struct firmware_buf *buf, int state) { return READ_ONCE(buf->state) == state; }
/* Enters done or aborted: off the pending list, every waiter woken. */
void firmware_buf_finish(struct firmware_buf *buf, int state);
/* Marks the record aborted (if not final yet); under firmware_lock. */
void firmware_buf_abort(struct firmware_buf *buf);
void firmware_buf_put(struct firmware_buf *buf);

/* Pages of a record collected by the fallback. */
int firmware_grow_pages(struct firmware_buf *buf, int pages_needed);
int firmware_map_pages(struct firmware_buf *buf);
void firmware_free_pages(struct firmware_buf *buf);

/* The user-space fallback: 0 once the agent delivered, or an error. */
int firmware_sysfs_fallback(struct firmware *fw, const char *name, struct device *device, u32 opt_flags, int ret);
/* Aborts the pending requests (with only_custom, those that sent no uevent). */
void firmware_kill_pending(bool only_custom);
/* The "firmware" class and the fallback devices' files. */
extern struct device_class firmware_class;
struct firmware_sysfs {
	bool nowait;
	struct device dev;
	struct firmware_buf *fw_priv;
	struct firmware *fw;
};
struct firmware_sysfs *firmware_sysfs_create(struct firmware *fw, const char *name, struct device *device,
					     u32 opt_flags);
int firmware_class_register(void);
/* Start-up: the lookup cache, the shutdown notifier, the class and the sysctls. */
int firmware_class_setup(void);
int register_firmware_config_sysctl(void);
void unregister_firmware_config_sysctl(void);

/* The linked-in table: whether data is one of its images, and a copy into a caller's buffer. */
bool firmware_is_builtin(const struct firmware *fw);
bool firmware_request_builtin_buf(struct firmware *fw, const char *name, void *buf, size_t size);
