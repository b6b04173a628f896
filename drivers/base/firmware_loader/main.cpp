// The firmware loader: drivers ask for an image by name and get it from
// the linked-in table, from the firmware directories of the system's root,
// or from a user-space agent. Simultaneous requests for one name share one
// read and one buffer.
#include "firmware.h"
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel_read_file.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/pgtable.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

#undef MODULE_PARAM_PREFIX
// Serves firmware requests, nearly all of it through firmware_request_core: check the name, try
// the linked-in table, then join or create a shared record. The request that creates the record
// reads the directories and may go on to the user-space fallback, while the others sleep on the
// record's completion. The lock in firmware_cache guards the list of records and the drop of a
// last reference; firmware_lock guards state changes and the pending list. On an error the record
// is aborted and the caller gets a null image; on success the caller owes a release_firmware.
#define MODULE_PARAM_PREFIX "firmware_class."

DEFINE_MUTEX(firmware_lock);
LIST_HEAD(firmware_pending_list);
struct firmware_lookup_cache firmware_cache = {{}, LIST_HEAD_INIT(firmware_cache.head)};

// The custom directory searched first; empty by default.
static char fw_path_para[256];
// With the prefix above, this is set as firmware_class.path. It holds at most 255 characters and a
// terminator.
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

#define FW_RELEASE "6.6.110"
// Searched in order, first hit wins: an image under updates hides one of the same name in the
// plain directories, and a release's own directory comes before the shared one beside it.
static const char *const firmware_search_paths[] = {
	fw_path_para,
	"/lib/firmware/updates/" FW_RELEASE,
	"/lib/firmware/updates",
	"/lib/firmware/" FW_RELEASE,
	"/lib/firmware",
};

#define FW_PATH_MAX 4096
// Files the loader itself allocates for are bounded as signed 32-bit sizes.
#define FW_READ_MAX 0x7fffffffU

// The state is written before the wake-up, so a woken waiter sees the final value. complete_all
// leaves the completion done, so a request that joins later does not sleep. list_del_init also
// works for a record that was not pending, since its node points to itself.
void firmware_buf_finish(struct firmware_buf *buf, int state)
{
	WRITE_ONCE(buf->state, state);
	list_del_init(&buf->pending_list);
	complete_all(&buf->done);
}

void firmware_buf_abort(struct firmware_buf *buf)
{
	// A final state stays as it is: a late abort cannot spoil an image that was already delivered.
	if (fw_state_is(buf, FWSTATE_DONE) || fw_state_is(buf, FWSTATE_ABORTED))
		return;
	firmware_buf_finish(buf, FWSTATE_ABORTED);
}

// ---- Pages collected by the fallback ----

int firmware_grow_pages(struct firmware_buf *buf, int pages_needed)
{
	if (buf->page_array_size < pages_needed) {
		int new_size = pages_needed;
		// Grows to the larger of the need and twice the old size, to keep copying rare. With 8
		// slots, a need of 9 gives 16 and a need of 20 gives 20. A doubling that turns negative is
		// caught below.
		if (buf->page_array_size > new_size / 2)
			new_size = 2 * buf->page_array_size;
		size_t bytes;
		if (new_size < 0 || __builtin_mul_overflow((size_t)new_size, sizeof(struct page *), &bytes))
			return -ENOMEM;
		auto **pages = (struct page **)kvmalloc(bytes, GFP_KERNEL);
		if (!pages)
			return -ENOMEM;
		if (buf->page_array_size)
			memcpy(pages, buf->pages, buf->page_array_size * sizeof(struct page *));
		memset(&pages[buf->page_array_size], 0, (new_size - buf->page_array_size) * sizeof(struct page *));
		kvfree(buf->pages);
		buf->pages = pages;
		buf->page_array_size = new_size;
	}
	// nr_pages counts each page as it is stored, so after a failed allocation firmware_free_pages
	// still finds the ones obtained.
	while (buf->nr_pages < pages_needed) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
		if (!page)
			return -ENOMEM;
		buf->pages[buf->nr_pages++] = page;
	}
	return 0;
}

// The image is read-only once handed over.
#define FW_MAP_PROT (PAGE_KERNEL & ~(PTE_RW | PTE_DIRTY))

// Makes the scattered pages readable as one contiguous range. An earlier mapping is dropped first,
// as pages may have been added since. With no pages it succeeds and leaves data null.
int firmware_map_pages(struct firmware_buf *buf)
{
	if (!buf->is_paged_buf)
		return 0;
	if (buf->data)
		vunmap(buf->data);
	buf->data = nullptr;
	if (!buf->nr_pages)
		return 0;
	buf->data = vmap(buf->pages, (unsigned int)buf->nr_pages, VMAP_F_MAP, FW_MAP_PROT);
	return buf->data ? 0 : -ENOMEM;
}

void firmware_free_pages(struct firmware_buf *buf)
{
	if (!buf->is_paged_buf)
		return;
	if (buf->data)
		vunmap(buf->data);
	for (int i = 0; i < buf->nr_pages; i++)
		__free_page(buf->pages[i]);
	kvfree(buf->pages);
	buf->pages = nullptr;
	buf->data = nullptr;
	buf->size = 0;
	buf->nr_pages = 0;
	buf->page_array_size = 0;
}

// ---- The shared records ----

static struct firmware_buf *firmware_buf_alloc(const char *name, struct firmware_lookup_cache *cache, void *dbuf,
					       size_t size, size_t offset, u32 opt_flags)
{
	// A partial read needs somewhere to go; offsets belong to partial reads only.
	if ((opt_flags & FWREQ_PARTIAL) && !dbuf)
		return nullptr;
	if (offset != 0 && !(opt_flags & FWREQ_PARTIAL))
		return nullptr;
	// GFP_ATOMIC because the caller holds the cache spinlock, under which sleeping is not allowed.
	struct firmware_buf *buf = (struct firmware_buf *)kzalloc(sizeof(*buf), GFP_ATOMIC);
	if (!buf)
		return nullptr;
	buf->fw_name = kstrdup_const(name, GFP_ATOMIC);
	if (!buf->fw_name) {
		kfree(buf);
		return nullptr;
	}
	kref_init(&buf->ref);
	buf->cache = cache;
	buf->data = dbuf;
	// Non-zero also marks the buffer as the caller's, which keeps firmware_buf_release from
	// freeing it.
	buf->allocated_size = dbuf ? size : 0;
	buf->offset = offset;
	buf->opt_flags = opt_flags;
	buf->state = FWSTATE_UNKNOWN;
	init_completion(&buf->done);
	INIT_LIST_HEAD(&buf->list);
	INIT_LIST_HEAD(&buf->pending_list);
	return buf;
}

static struct firmware_buf *firmware_buf_lookup(const char *name)
{
	struct firmware_buf *buf;
	list_for_each_entry (buf, &firmware_cache.head, list)
		if (!strcmp(buf->fw_name, name))
			return buf;
	return nullptr;
}

// 1 for a shared record, 0 for a new one, or a negative error.
static int firmware_buf_lookup_or_alloc(const char *name, struct firmware_buf **result, void *dbuf, size_t size,
					size_t offset, u32 opt_flags)
{
	// Held from the lookup to the insertion, so two simultaneous requests for a name cannot both
	// add a record.
	spin_lock(&firmware_cache.lock);
	if (!(opt_flags & (FWREQ_NOCACHE | FWREQ_PARTIAL))) {
		struct firmware_buf *buf = firmware_buf_lookup(name);
		if (buf) {
			// Taken under the lock that also covers the final put, so a record found in the list
			// cannot be on its way to being freed.
			kref_get(&buf->ref);
			spin_unlock(&firmware_cache.lock);
			*result = buf;
			return 1;
		}
	}
	struct firmware_buf *buf = firmware_buf_alloc(name, &firmware_cache, dbuf, size, offset, opt_flags);
	if (buf && !(opt_flags & FWREQ_NOCACHE))
		list_add(&buf->list, &firmware_cache.head);
	spin_unlock(&firmware_cache.lock);
	*result = buf;
	return buf ? 0 : -ENOMEM;
}

// Called with the cache lock held, which it drops: the frees may sleep.
static void firmware_buf_release(struct kref *ref)
{
	struct firmware_buf *buf = container_of(ref, struct firmware_buf, ref);

	// A record kept out of the cache has a self-linked node, so this is harmless for it.
	list_del(&buf->list);
	spin_unlock(&buf->cache->lock);
	if (buf->is_paged_buf)
		firmware_free_pages(buf);
	else if (!buf->allocated_size)
		vfree(buf->data);
	kfree_const(buf->fw_name);
	kfree(buf);
}

void firmware_buf_put(struct firmware_buf *buf)
{
	// Takes the cache lock just for the last reference, then enters firmware_buf_release with it
	// held.
	kref_put_lock(&buf->ref, firmware_buf_release, &buf->cache->lock);
}

// ---- Requests ----

// "..", or a ".." component anywhere: a way out of the firmware directories.
static bool firmware_name_has_dotdot(const char *name)
{
	size_t len = strlen(name);
	// Only whole components count: "a..b" passes, while "a/../b" matches the third test and "a/.."
	// the last.
	return !strcmp(name, "..") || !strncmp(name, "../", 3) || strstr(name, "/../") ||
	       (len >= 3 && !strcmp(name + len - 3, "/.."));
}

// 0 when the request is complete (linked-in image, or a shared record that
// finished), 1 when this request is to load the record, or an error.
static int _request_firmware_prepare(struct firmware **firmware_p, const char *name, struct device *device,
				     void *dbuf, size_t size, size_t offset, u32 opt_flags)
{
	struct firmware *fw = (struct firmware *)kzalloc(sizeof(*fw), GFP_KERNEL);
	if (!fw) {
		dev_err(device, "%s: kmalloc(struct firmware) failed\n", __func__);
		return -ENOMEM;
	}
	*firmware_p = fw;

	// A hit leaves fw->priv null, which later tells the release that no record is attached. A
	// caller's buffer smaller than the image counts as a miss.
	if (firmware_request_builtin_buf(fw, name, dbuf, size))
		return 0;

	struct firmware_buf *buf;
	int ret = firmware_buf_lookup_or_alloc(name, &buf, dbuf, size, offset, opt_flags);
	if (ret < 0)
		return ret;
	fw->priv = buf;
	if (ret == 0)
		return 1;

	// Another request loads it: wait for that one.
	int err = wait_for_completion_killable(&buf->done);
	// Checked before err, so an aborted load reports -ENOENT even if the wait was also
	// interrupted.
	if (fw_state_is(buf, FWSTATE_ABORTED))
		return -ENOENT;
	if (err)
		return err;
	fw->size = buf->size;
	fw->data = (const u8 *)buf->data;
	return 0;
}

static int firmware_load_from_paths(struct device *device, struct firmware_buf *buf, const char *suffix)
{
	// A caller's buffer limits the read to its own size; otherwise the reader allocates, up to
	// FW_READ_MAX.
	size_t msize = buf->data ? buf->allocated_size : FW_READ_MAX;
	int rc = -ENOENT;

	// Files unpacked from the initramfs may hold the image, so the search waits until they are in
	// place.
	wait_for_initramfs();
	char *path = (char *)kmalloc(FW_PATH_MAX, GFP_KERNEL);
	if (!path)
		return -ENOMEM;

	for (const char *dir : firmware_search_paths) {
		// The custom path ends at its first newline (a parameter written with echo).
		int dirlen = 0;
		// A custom path of "/opt/fw\n" gives a dirlen of 7. An empty one gives 0 and is skipped,
		// or the search would start at the root directory.
		while (dir[dirlen] && dir[dirlen] != '\n')
			dirlen++;
		if (!dirlen)
			continue;
		int len = snprintf(path, FW_PATH_MAX, "%.*s/%s%s", dirlen, dir, buf->fw_name, suffix);
		// snprintf returns the length it needed, so 4096 or more means the path was cut off. That
		// ends the whole search.
		if (len >= FW_PATH_MAX) {
			rc = -ENAMETOOLONG;
			break;
		}
		buf->size = 0;
		void *data = buf->data;
		size_t file_size = 0;
		size_t *file_size_ptr = nullptr;
		if ((buf->opt_flags & FWREQ_PARTIAL) && data)
			file_size_ptr = &file_size;
		ssize_t n = kernel_read_file_from_path_initns(path, (loff_t)buf->offset, &data, msize, file_size_ptr,
							      READING_FIRMWARE);
		// A failure moves on to the next directory, and rc keeps the latest error. A missing file
		// is the normal case and is not logged.
		if (n < 0) {
			rc = (int)n;
			if (rc != -ENOENT)
				dev_warn(device, "loading %s failed with error %d\n", path, rc);
			continue;
		}
		rc = 0;
		if (!buf->data)
			buf->data = data;
		buf->size = (size_t)n;
		// Data and size are set before the state turns done, because the waiters read them as soon
		// as they wake.
		mutex_lock(&firmware_lock);
		firmware_buf_finish(buf, FWSTATE_DONE);
		mutex_unlock(&firmware_lock);
		break;
	}
	kfree(path);
	return rc;
}

// The record takes the finished image; an empty or aborted one counts as not found.
static int firmware_assign(struct firmware *fw)
{
	struct firmware_buf *buf = fw->priv;

	mutex_lock(&firmware_lock);
	if (!buf->size || fw_state_is(buf, FWSTATE_ABORTED)) {
		mutex_unlock(&firmware_lock);
		return -ENOENT;
	}
	fw->size = buf->size;
	fw->data = (const u8 *)buf->data;
	mutex_unlock(&firmware_lock);
	return 0;
}

// Without a record the data is freed directly. That covers a request that failed before getting
// one, where data is null and vfree does nothing.
static void firmware_release_record(struct firmware *fw)
{
	if (fw->priv)
		firmware_buf_put(fw->priv);
	else if (!firmware_is_builtin(fw))
		vfree((void *)fw->data);
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	// A linked-in image has no memory of its own to give back, so just the struct is freed. If its
	// bytes were copied into a record, the record's reference must still be dropped.
	if (!firmware_is_builtin(fw) || fw->priv)
		firmware_release_record((struct firmware *)fw);
	kfree((void *)fw);
}

static int firmware_request_core(const struct firmware **firmware_p, const char *name, struct device *device,
				 void *dbuf, size_t size, size_t offset, u32 opt_flags)
{
	struct firmware *fw = nullptr;
	int ret;

	if (!firmware_p)
		return -EINVAL;
	if (!name || !*name) {
		ret = -EINVAL;
		goto out;
	}
	if (firmware_name_has_dotdot(name)) {
		dev_warn(device, "Firmware load for '%s' refused, path contains '..' component\n", name);
		ret = -EINVAL;
		goto out;
	}

	ret = _request_firmware_prepare(&fw, name, device, dbuf, size, offset, opt_flags);
	// Zero means the image is already in fw and negative means failure; 1 leaves this request to
	// do the load.
	if (ret <= 0)
		goto out;

	{
		// The system's files, read as the kernel, whoever asked.
		struct cred *kern_cred = prepare_kernel_cred(&init_task);
		if (!kern_cred) {
			ret = -ENOMEM;
			goto out;
		}
		// Covers just the directory search. The caller's credentials are back before the fallback
		// starts.
		const struct cred *old_cred = override_creds(kern_cred);
		ret = firmware_load_from_paths(device, fw->priv, "");
		revert_creds(old_cred);
		put_cred(kern_cred);
	}

	if (ret) {
		if (!(opt_flags & FWREQ_NO_WARN))
			dev_warn(device, "Direct firmware load for %s failed with error %d\n", name, ret);
		// The fallback returns the error it was given when it is not allowed to run, so ret stays
		// meaningful. Partial requests skip it.
		if (!(opt_flags & FWREQ_PARTIAL))
			ret = firmware_sysfs_fallback(fw, name, device, opt_flags, ret);
	}
	if (!ret)
		ret = firmware_assign(fw);

out:
	if (ret < 0) {
		if (fw) {
			// Aborting wakes the requests that share this record, which would otherwise sleep on a
			// load nobody finishes. It changes nothing if the record is already done.
			if (fw->priv) {
				mutex_lock(&firmware_lock);
				firmware_buf_abort(fw->priv);
				mutex_unlock(&firmware_lock);
			}
			release_firmware(fw);
		}
		fw = nullptr;
	}
	*firmware_p = fw;
	return ret;
}

int request_firmware(const struct firmware **fw, const char *name, struct device *device)
{
	return firmware_request_core(fw, name, device, nullptr, 0, 0, FWREQ_UEVENT);
}

int firmware_request_nowarn(const struct firmware **fw, const char *name, struct device *device)
{
	return firmware_request_core(fw, name, device, nullptr, 0, 0, FWREQ_UEVENT | FWREQ_NO_WARN);
}

// The missing-file error comes straight back, without a warning or a wait for user space.
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device)
{
	return firmware_request_core(fw, name, device, nullptr, 0, 0,
				     FWREQ_UEVENT | FWREQ_NO_WARN | FWREQ_NOFALLBACK_SYSFS);
}

int firmware_request_platform(const struct firmware **fw, const char *name, struct device *device)
{
	return firmware_request_core(fw, name, device, nullptr, 0, 0, FWREQ_UEVENT | FWREQ_FALLBACK_PLATFORM);
}

// Kept out of the cache because the bytes land in this caller's memory, which other requests must
// not be handed.
int request_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device, void *buf,
			      size_t size)
{
	return firmware_request_core(fw, name, device, buf, size, 0, FWREQ_UEVENT | FWREQ_NOCACHE);
}

// Reads up to size bytes starting at offset. This is the one entry point that may pass a non-zero
// offset.
int request_partial_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device,
				      void *buf, size_t size, size_t offset)
{
	return firmware_request_core(fw, name, device, buf, size, offset,
				     FWREQ_UEVENT | FWREQ_NOCACHE | FWREQ_PARTIAL);
}

int firmware_request_cache(struct device *device, const char *name)
{
	(void)device;
	(void)name;
	mutex_lock(&firmware_lock);
	mutex_unlock(&firmware_lock);
	return 0;
}

// ---- Asynchronous requests ----

struct firmware_async_work {
	struct work_struct work;
	struct module *module;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	u32 opt_flags;
};

// The result code is not needed, since a failure reaches cont as a null fw. The device and module
// references are dropped after cont returns, because it may still use both.
static void request_firmware_work_func(struct work_struct *work)
{
	auto *fw_work = container_of(work, struct firmware_async_work, work);
	const struct firmware *fw;

	firmware_request_core(&fw, fw_work->name, fw_work->device, nullptr, 0, 0, fw_work->opt_flags);
	fw_work->cont(fw, fw_work->context);
	put_device(fw_work->device);
	module_put(fw_work->module);
	kfree_const(fw_work->name);
	kfree(fw_work);
}

// Returns once the work is queued; cont runs later from the workqueue and owns the image it gets.
// The name is copied, so the caller's string need not outlive this call. If an error is returned,
// cont is not called.
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device, gfp_t gfp,
			    void *context, void (*cont)(const struct firmware *fw, void *context))
{
	struct firmware_async_work *fw_work = (struct firmware_async_work *)kzalloc(sizeof(*fw_work), gfp);
	if (!fw_work)
		return -ENOMEM;
	fw_work->module = module;
	fw_work->name = kstrdup_const(name, gfp);
	if (!fw_work->name) {
		kfree(fw_work);
		return -ENOMEM;
	}
	fw_work->device = device;
	fw_work->context = context;
	fw_work->cont = cont;
	// Without a uevent the request asks for the fallback itself, so it runs even with
	// force_sysfs_fallback off, and then waits without a time limit.
	fw_work->opt_flags = FWREQ_NOWAIT | (uevent ? FWREQ_UEVENT : FWREQ_USERHELPER);

	// Pins the module so that the code of cont stays loaded until the work has run.
	if (!try_module_get(module)) {
		kfree_const(fw_work->name);
		kfree(fw_work);
		return -EFAULT;
	}
	get_device(fw_work->device);
	INIT_WORK(&fw_work->work, request_firmware_work_func);
	schedule_work(&fw_work->work);
	return 0;
}

// ---- Start-up and shutdown ----

// Nobody will answer a request once the system goes down.
static int firmware_shutdown_notify(struct notifier_block *nb, unsigned long action, void *unused)
{
	(void)nb;
	(void)action;
	(void)unused;
	// False aborts every pending request, including those announced by a uevent, so their sleepers
	// do not hold up the shutdown.
	firmware_kill_pending(false);
	return NOTIFY_DONE;
}

static struct notifier_block firmware_shutdown_nb = {.notifier_call = firmware_shutdown_notify};

// The cache list and lock come first, as requests depend on them. Each later step that fails
// undoes the ones before it in reverse order.
int firmware_class_setup(void)
{
	INIT_LIST_HEAD(&firmware_cache.head);
	spin_lock_init(&firmware_cache.lock);
	int ret = register_reboot_notifier(&firmware_shutdown_nb);
	if (ret)
		return ret;
	ret = firmware_class_register();
	if (ret) {
		unregister_reboot_notifier(&firmware_shutdown_nb);
		return ret;
	}
	ret = register_firmware_config_sysctl();
	if (ret) {
		class_unregister(&firmware_class);
		unregister_reboot_notifier(&firmware_shutdown_nb);
	}
	return ret;
}
fs_initcall(firmware_class_setup);
