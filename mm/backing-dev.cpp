// Backing devices: counted records registered under a name, and the no-op
// device that instances without storage of their own share. Write-back
// contexts, their work and the sysfs class come with write-back.
#include <zelvo/backing-dev.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>

// Set up as bdi_setup would, with no capabilities; never registered or freed.
struct backing_dev_info noop_backing_dev_info = {
	.id = 0,
	.bdi_list = LIST_HEAD_INIT(noop_backing_dev_info.bdi_list),
	.ra_pages = 32,
	.io_pages = 32,
	.refcnt = {REFCOUNT_INIT(1)},
	.capabilities = 0,
	.registered = false,
	.dev_name = "noop",
};

static LIST_HEAD(bdi_list);
static u64 bdi_id_cursor;

static void bdi_setup(struct backing_dev_info *bdi)
{
	INIT_LIST_HEAD(&bdi->bdi_list);
	kref_init(&bdi->refcnt);
	bdi->ra_pages = 32;
	bdi->io_pages = 32;
}

struct backing_dev_info *bdi_alloc(int node_id)
{
	(void)node_id;
	struct backing_dev_info *bdi = (struct backing_dev_info *)kzalloc(sizeof(*bdi), GFP_KERNEL);
	if (!bdi)
		return nullptr;
	bdi_setup(bdi);
	bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
	return bdi;
}

int bdi_register_formatted(struct backing_dev_info *bdi, const char *fmt, va_list args)
{
	if (bdi->registered)
		return 0;
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	bdi->id = ++bdi_id_cursor;
	list_add_tail(&bdi->bdi_list, &bdi_list);
	bdi->registered = true;
	return 0;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_formatted(bdi, fmt, args);
	va_end(args);
	return ret;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	if (!bdi->registered)
		return;
	list_del_init(&bdi->bdi_list);
	bdi->registered = false;
}

static void bdi_release(struct kref *ref)
{
	struct backing_dev_info *bdi = container_of(ref, struct backing_dev_info, refcnt);
	WARN_ON_ONCE(bdi->registered);
	kfree(bdi);
}

void bdi_put(struct backing_dev_info *bdi) { kref_put(&bdi->refcnt, bdi_release); }

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode || !inode->i_super->s_bdi)
		return &noop_backing_dev_info;
	return inode->i_super->s_bdi;
}
