// Extended-attribute records as the mount scan and the build see them. The
// attributes themselves are not served yet: datums and references the scan
// finds are kept on their lists (and freed with the mount), and the build
// makes nothing of them.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/rwsem.h>

#include "records.h"
#include "vfs.h"

static struct list_head *xattr_bucket(struct jffs2_sb_info *c, u32 xid)
{
	return &c->xattrindex[xid % XATTRINDEX_HASHSIZE];
}

struct jffs2_xattr_datum *jffs2_setup_xattr_datum(struct jffs2_sb_info *c, u32 xid, u32 version)
{
	struct list_head *head = xattr_bucket(c, xid);
	struct jffs2_xattr_datum *xd;

	// The index lists start out zeroed in a fresh mount record.
	if (!head->next)
		INIT_LIST_HEAD(head);
	list_for_each_entry(xd, head, xindex)
		if (xd->xid == xid)
			return xd;
	xd = jffs2_alloc_xattr_datum();
	if (!xd)
		return (struct jffs2_xattr_datum *)ERR_PTR(-ENOMEM);
	xd->xid = xid;
	xd->version = 0;
	(void)version;
	list_add(&xd->xindex, head);
	if (xid > c->highest_xid)
		c->highest_xid = xid;
	return xd;
}

void jffs2_init_xattr_subsystem(struct jffs2_sb_info *c)
{
	for (auto &head : c->xattrindex)
		INIT_LIST_HEAD(&head);
	INIT_LIST_HEAD(&c->xattr_unchecked);
	INIT_LIST_HEAD(&c->xattr_dead_list);
	c->xref_dead_list = nullptr;
	c->xref_temp = nullptr;
	init_rwsem(&c->xattr_sem);
	c->highest_xid = 0;
	c->highest_xseqno = 0;
	c->xdatum_mem_usage = 0;
	c->xdatum_mem_threshold = 32 * 1024;
}

int jffs2_build_xattr_subsystem(struct jffs2_sb_info *c)
{
	(void)c;
	return 0;
}

void jffs2_clear_xattr_subsystem(struct jffs2_sb_info *c)
{
	while (c->xref_temp) {
		struct jffs2_xattr_ref *ref = c->xref_temp;

		c->xref_temp = ref->next;
		jffs2_free_xattr_ref(ref);
	}
	for (auto &head : c->xattrindex) {
		if (!head.next)
			continue;
		while (!list_empty(&head)) {
			struct jffs2_xattr_datum *xd = list_first_entry(&head, struct jffs2_xattr_datum, xindex);

			list_del(&xd->xindex);
			jffs2_free_xattr_datum(xd);
		}
	}
}

void jffs2_xattr_do_crccheck_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	(void)c;
	(void)ic;
}

void jffs2_xattr_delete_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	(void)c;
	(void)ic;
}

void jffs2_xattr_free_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	(void)c;
	(void)ic;
}

// The medium holds no attributes yet: no handler answers, and a new inode gets no security label.
const struct xattr_handler *const jffs2_xattr_handlers[] = {nullptr};

int jffs2_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr)
{
	(void)inode;
	(void)dir;
	(void)qstr;
	return 0;
}
