// The /proc/sys tree: tables registered under paths in sets, the
// directories built from the paths, links from the common set into
// per-namespace sets, unregistration that waits for running handlers, the
// files and directories under /proc/sys, and "sysctl.path=value" on the
// command line.
#include "internal.h"
#include <zelvo/sysctl.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/completion.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/uio.h>
#include <zelvo/stat.h>
#include <zelvo/init.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/poll.h>

#ifndef EPOLLWRNORM
#define EPOLLWRNORM 0x00000100
#endif
// What poll reports while nothing has changed: readable and writable, with no error or priority
// bit.
#define SYSCTL_DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

// One lock over every tree, the header counters and unregistration.
static DEFINE_SPINLOCK(sysctl_lock);

// The top directory of every set: one entry with the empty name.
static struct ctl_table sysctl_root_table[] = {
	{.procname = "", .data = nullptr, .maxlen = 0, .mode = S_IFDIR | S_IRUGO | S_IXUGO},
	{},
};

// Registered at a path, it makes that directory a permanently empty mount point.
static struct ctl_table sysctl_empty_marker[] = {
	{.procname = nullptr, .data = nullptr, .maxlen = 0, .mode = 0, .type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY},
};

static struct ctl_table_set *default_lookup(struct ctl_table_root *root) { return &root->default_set; }

// The common set and the root that owns it. Its top directory starts with one registration that is
// not given back here, so balanced registrations never bring it to zero. It has no parent and no
// nodes, as it is not an entry of another directory.
struct ctl_table_root sysctl_table_root = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				.ctl_table = sysctl_root_table,
				.ctl_table_size = 1,
				.used = 0,
				.count = 1,
				.nreg = 1,
				.unregistering = nullptr,
				.ctl_table_arg = sysctl_root_table,
				.root = &sysctl_table_root,
				.set = &sysctl_table_root.default_set,
				.parent = nullptr,
				.node = nullptr,
				.inodes = {},
				.path = nullptr,
				.set_link = {},
				.rcu = {},
			},
			.root = RB_ROOT,
		},
		.root = &sysctl_table_root,
		.headers = LIST_HEAD_INIT(sysctl_table_root.default_set.headers),
	},
	.lookup = default_lookup,
	.set_ownership = nullptr,
	.permissions = nullptr,
};

// Stops at the table's size or at the first entry without a name, so a table may end with an empty
// entry or do without one. For sysctl_empty_marker, of size 1 with a null name, the body never
// runs.
#define sysctl_for_each_entry(entry, head)                                                             \
	for ((entry) = (head)->ctl_table; (entry) < (head)->ctl_table + (head)->ctl_table_size && (entry)->procname; \
	     (entry)++)

// Entry 0 is enough, because a directory's header has a table of one entry and
// sysctl_insert_header sets the type there.
static bool sysctl_is_empty_dir(struct ctl_table_header *head)
{
	return head->ctl_table[0].type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

// Orders names by their bytes and then by length, so neither needs a terminator and a component
// can be compared inside a longer path. "net" and "net2" agree over 3 bytes, then 3 < 4 gives -1.
// Searching and inserting must share this order.
static int sysctl_namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
	int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);

	if (cmp == 0)
		cmp = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
	return cmp;
}

// The directory's path from the top, each level followed by a slash.
static void sysctl_dir_path(struct sysctl_dir *dir, char *buf, size_t size)
{
	struct sysctl_dir *levels[32];
	unsigned int n = 0;
	size_t used = 0;

	// Levels are gathered from the directory upward and printed in reverse. The top's empty name
	// prints as a lone slash, so net/ipv4 becomes "/net/ipv4/". Past 32 levels, those nearest the
	// top are left out.
	for (; dir && n < ARRAY_SIZE(levels); dir = dir->header.parent)
		levels[n++] = dir;
	buf[0] = '\0';
	// snprintf returns the length it wanted to write, so used can exceed size after a cut. The
	// test ends the loop before size - used could wrap around.
	while (n-- > 0 && used < size)
		used += (size_t)snprintf(buf + used, size - used, "%s/", levels[n]->header.ctl_table[0].procname);
}

/* ---- Finding entries (under the lock) ---- */

static struct ctl_table *sysctl_find_entry(struct ctl_table_header **phead, struct sysctl_dir *dir,
					   const char *name, size_t namelen)
{
	struct rb_node *node = dir->root.node;

	while (node) {
		struct sysctl_node *ctl_node = rb_entry(node, struct sysctl_node, node);
		struct ctl_table_header *head = ctl_node->header;
		// The node array and the table run in parallel, so a node's index in head->node is also
		// the index of its entry.
		struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
		int cmp = sysctl_namecmp(name, namelen, entry->procname, strlen(entry->procname));

		if (cmp < 0)
			node = node->left;
		else if (cmp > 0)
			node = node->right;
		else {
			*phead = head;
			return entry;
		}
	}
	return nullptr;
}

// Puts the entry into the tree of head->parent, which must be set by then. A duplicate name is
// logged and refused with the tree unchanged; sysctl_insert_header then takes out the entries it
// had already added.
static int sysctl_insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.node, *parent = nullptr;
	const char *name = entry->procname;
	size_t namelen = strlen(name);

	while (*p) {
		struct sysctl_node *parent_node = rb_entry(*p, struct sysctl_node, node);
		struct ctl_table_header *parent_head = parent_node->header;
		struct ctl_table *parent_entry = &parent_head->ctl_table[parent_node - parent_head->node];
		int cmp;

		parent = *p;
		cmp = sysctl_namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
		if (cmp < 0) {
			p = &(*p)->left;
		} else if (cmp > 0) {
			p = &(*p)->right;
		} else {
			char path[256];

			sysctl_dir_path(head->parent, path, sizeof(path));
			pr_err("sysctl duplicate entry: %s%s\n", path, entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

static void sysctl_erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;

	rb_erase(node, &head->parent->root);
}

// Starts a header with one registration (nreg), one memory reference (count) and no running users
// (used). Each node gets a pointer back to the header, which is how a tree search gets from a node
// to its table. The parent stays null until sysctl_insert_header sets it.
static void sysctl_init_header(struct ctl_table_header *head, struct ctl_table_root *root,
			       struct ctl_table_set *set, struct sysctl_node *node, struct ctl_table *table,
			       size_t table_size)
{
	head->ctl_table = table;
	head->ctl_table_size = (int)table_size;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	INIT_HLIST_HEAD(&head->inodes);
	INIT_LIST_HEAD(&head->set_link);
	if (node)
		for (size_t i = 0; i < table_size; i++)
			node[i].header = head;
}

static void sysctl_erase_header(struct ctl_table_header *head)
{
	struct ctl_table *entry;

	// The walk goes over the table itself, so its names and size must still be what they were when
	// it was inserted.
	sysctl_for_each_entry(entry, head) sysctl_erase_entry(head, entry);
}

/* ---- Using a header ---- */

// Under the lock: an unregistering header cannot be used any more.
static bool sysctl_use_table(struct ctl_table_header *p)
{
	if (p->unregistering)
		return false;
	p->used++;
	return true;
}

static void sysctl_unuse_table(struct ctl_table_header *p)
{
	// The last user wakes the task that is unregistering. The field may also hold an error
	// pointer, but only when used was already 0, and since no use can start after that, complete
	// is not reached with it.
	if (!--p->used && p->unregistering)
		complete(p->unregistering);
}

// Turns a header pointer into a counted use, or into -ENOENT once unregistration has begun. Each
// success needs a matching sysctl_header_finish, or the unregistering task keeps waiting.
static struct ctl_table_header *sysctl_header_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	if (!sysctl_use_table(head))
		head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
	spin_unlock(&sysctl_lock);
	return head;
}

static void sysctl_header_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	sysctl_unuse_table(head);
	spin_unlock(&sysctl_lock);
}

static struct ctl_table_set *sysctl_lookup_set(struct ctl_table_root *root)
{
	struct ctl_table_set *set = &root->default_set;

	// sysctl_resolve_link gets here with the spinlock held, so a root's lookup routine must not
	// sleep or take that lock.
	if (root->lookup)
		set = root->lookup(root);
	return set;
}

// Finding the entry and taking the use happen under one hold of the lock, so the header cannot
// start unregistering in between. *phead is written only on success, and sysctl_lookup relies on
// it staying null otherwise.
static struct ctl_table *sysctl_lookup_entry(struct ctl_table_header **phead, struct sysctl_dir *dir,
					     const char *name, size_t namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry;

	spin_lock(&sysctl_lock);
	entry = sysctl_find_entry(&head, dir, name, namelen);
	if (entry && sysctl_use_table(head))
		*phead = head;
	else
		entry = nullptr;
	spin_unlock(&sysctl_lock);
	return entry;
}

// The next entry of the tree from node on whose header is usable (under the lock).
static struct sysctl_node *sysctl_first_usable(struct rb_node *node)
{
	for (; node; node = rb_next(node)) {
		struct sysctl_node *ctl_node = rb_entry(node, struct sysctl_node, node);

		// A header being unregistered keeps its nodes in the tree until its users are done, so it
		// is stepped over instead of ending the walk.
		if (sysctl_use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

static void sysctl_first_entry(struct sysctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct sysctl_node *ctl_node;

	spin_lock(&sysctl_lock);
	ctl_node = sysctl_first_usable(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? &ctl_node->header->ctl_table[ctl_node - ctl_node->header->node] : nullptr;
}

// Moves the use from the current header to that of the next entry. At the end of the tree *phead
// becomes null and no use is held, so a caller that runs the loop to its end has nothing to
// release.
static void sysctl_next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct sysctl_node *ctl_node = &head->node[*pentry - head->ctl_table];

	// The node stays in its tree while the lock is held, even once its header is no longer used.
	spin_lock(&sysctl_lock);
	sysctl_unuse_table(head);
	ctl_node = sysctl_first_usable(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? &ctl_node->header->ctl_table[ctl_node - ctl_node->header->node] : nullptr;
}

/* ---- Directories and links (under the lock) ---- */

static struct sysctl_dir *sysctl_find_subdir(struct sysctl_dir *dir, const char *name, size_t namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry = sysctl_find_entry(&head, dir, name, namelen);

	if (!entry)
		return (struct sysctl_dir *)ERR_PTR(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return (struct sysctl_dir *)ERR_PTR(-ENOTDIR);
	// The cast holds because directory entries come from sysctl_new_dir, which embeds the header
	// in a sysctl_dir. sysctl_validate_table refuses type bits in registered tables, and links
	// fail the directory test above.
	return container_of(head, struct sysctl_dir, header);
}

// The directory of set with the same path as dir (in another set).
static struct sysctl_dir *sysctl_translate_dir(struct ctl_table_set *set, struct sysctl_dir *dir)
{
	struct sysctl_dir *parent;
	const char *procname;

	if (!dir->header.parent)
		return &set->dir;
	// Climbs to the top, which maps to the other set's top, then finds each name on the way back
	// down. For net/ipv4 it looks up "net" in the other set and then "ipv4" inside that; a missing
	// level comes back as an error pointer.
	parent = sysctl_translate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	procname = dir->header.ctl_table[0].procname;
	return sysctl_find_subdir(parent, procname, strlen(procname));
}

// Replaces a link by the entry of the same name in the task's own set. *phead must be in use on
// entry. On success that use has moved to the new header; on failure nothing has changed. Either
// way the caller finishes whatever *phead holds.
static int sysctl_resolve_link(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	struct sysctl_dir *dir;
	int ret;

	spin_lock(&sysctl_lock);
	// A link's data is the root whose lookup picks the task's own set.
	dir = sysctl_translate_dir(sysctl_lookup_set((struct ctl_table_root *)entry->data), head->parent);
	if (IS_ERR(dir)) {
		ret = (int)PTR_ERR(dir);
	} else {
		const char *procname = entry->procname;
		struct ctl_table_header *h = nullptr;

		entry = sysctl_find_entry(&h, dir, procname, strlen(procname));
		ret = -ENOENT;
		if (entry && sysctl_use_table(h)) {
			sysctl_unuse_table(*phead);
			*phead = h;
			*pentry = entry;
			ret = 0;
		}
	}
	spin_unlock(&sysctl_lock);
	return ret;
}

static void sysctl_drop_header(struct ctl_table_header *header);

// Entered and left with the lock held, but released in between, so callers cannot rely on what
// they saw in the trees before the call. Once the field is non-null no new use can start. With
// used at 2, the task sleeps until the second sysctl_unuse_table brings it to 0.
static void sysctl_start_unregistering(struct ctl_table_header *p)
{
	// Handlers already running finish before the entries go.
	if (unlikely(p->used)) {
		DECLARE_COMPLETION_ONSTACK(wait);

		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		// With no users there is nothing to wait for; the error pointer serves only as a non-null
		// mark that stops new uses.
		p->unregistering = (struct completion *)ERR_PTR(-EINVAL);
		spin_unlock(&sysctl_lock);
	}
	// Names of namespace tables must not be found in the dentry cache any more.
	proc_invalidate_sibling_dentries(&p->inodes, &sysctl_lock);
	spin_lock(&sysctl_lock);
	sysctl_erase_header(p);
}

static void sysctl_put_links(struct ctl_table_header *header)
{
	struct ctl_table_set *core_set = &sysctl_table_root.default_set;
	struct ctl_table_root *root = header->root;
	struct sysctl_dir *parent = header->parent;
	struct sysctl_dir *core_parent;
	struct ctl_table *entry;

	// Tables of the common set are found there directly and have no links.
	if (header->set == core_set)
		return;
	core_parent = sysctl_translate_dir(core_set, parent);
	if (IS_ERR(core_parent))
		return;
	// Gives back one registration for each entry, mirroring what was counted when the links were
	// made or found. A match is a directory present in both sets or a link made for the same root;
	// another entry of that name is reported and left alone.
	sysctl_for_each_entry(entry, header) {
		struct ctl_table_header *link_head;
		const char *name = entry->procname;
		struct ctl_table *link = sysctl_find_entry(&link_head, core_parent, name, strlen(name));

		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && link->data == root))) {
			sysctl_drop_header(link_head);
		} else {
			char path[256];

			sysctl_dir_path(parent, path, sizeof(path));
			pr_err("sysctl link missing during unregister: %s%s\n", path, name);
		}
	}
}

// Called with the lock held; may release it while waiting.
static void sysctl_drop_header(struct ctl_table_header *header)
{
	struct sysctl_dir *parent = header->parent;

	// Other registrations remain. A directory has one from each table and subdirectory in it, and
	// a header of links has one for each entry that relies on it.
	if (--header->nreg)
		return;
	// A header without a parent, such as a new directory that was not inserted, has no entries in
	// a tree and goes straight to the count below.
	if (parent) {
		sysctl_put_links(header);
		sysctl_start_unregistering(header);
	}
	// Inodes may still count the header, in which case sysctl_evict_inode frees it later. The RCU
	// delay covers readers such as sysctl_dentry_compare, which look at a header without taking a
	// use.
	if (!--header->count)
		kfree_rcu(header, rcu);
	// The header held one registration on its directory, so directories left empty disappear level
	// by level up the path. The parent was saved at the start because the header may be gone by
	// now.
	if (parent)
		sysctl_drop_header(&parent->header);
}

static struct ctl_table_header *sysctl_new_links(struct sysctl_dir *dir, struct ctl_table_header *head)
{
	struct ctl_table *link_table, *entry, *link;
	struct ctl_table_header *links;
	struct sysctl_node *node;
	size_t nr_entries = 0, name_bytes = 0;
	char *link_name;

	sysctl_for_each_entry(entry, head) {
		nr_entries++;
		name_bytes += strlen(entry->procname) + 1;
	}
	// One block holds the header, the nodes, the table with a zeroed entry at its end, and the
	// names. For entries "foo" and "max" that makes 2 nodes, 3 table slots and 4 + 4 name bytes.
	// The names are copied because links shared with another namespace's table can outlive the
	// table they were made from.
	links = (struct ctl_table_header *)kzalloc(sizeof(struct ctl_table_header) +
							   sizeof(struct sysctl_node) * nr_entries +
							   sizeof(struct ctl_table) * (nr_entries + 1) + name_bytes,
						   GFP_KERNEL_ACCOUNT);
	if (!links)
		return nullptr;
	node = (struct sysctl_node *)(links + 1);
	link_table = (struct ctl_table *)(node + nr_entries);
	link_name = (char *)&link_table[nr_entries + 1];
	link = link_table;
	sysctl_for_each_entry(entry, head) {
		size_t len = strlen(entry->procname) + 1;

		memcpy(link_name, entry->procname, len);
		link->procname = link_name;
		link->mode = S_IFLNK | S_IRWXUGO;
		// The root serves two purposes: sysctl_resolve_link asks it for the task's set, and the
		// link checks compare it to tell whose link this is.
		link->data = head->root;
		link_name += len;
		link++;
	}
	sysctl_init_header(links, dir->header.root, dir->header.set, node, link_table, nr_entries);
	// sysctl_put_links drops this header once for each entry, so it needs as many registrations as
	// links. Three links start at 3 and go when the third entry is withdrawn.
	links->nreg = (int)nr_entries;
	return links;
}

// Checks all entries before counting any, so a partial match changes nothing. When a second
// namespace registers a table with the same three names, the shared links go from 3 registrations
// to 6. A table without entries needs no links and counts as present.
static bool sysctl_links_present(struct sysctl_dir *dir, struct ctl_table_header *header,
				 struct ctl_table_root *link_root)
{
	struct ctl_table_header *tmp_head;
	struct ctl_table *entry, *link;

	if (header->ctl_table_size == 0 || header->ctl_table == sysctl_empty_marker)
		return true;
	sysctl_for_each_entry(entry, header) {
		const char *procname = entry->procname;

		link = sysctl_find_entry(&tmp_head, dir, procname, strlen(procname));
		if (!link)
			return false;
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}
	// All there: each link now counts this header too.
	sysctl_for_each_entry(entry, header) {
		const char *procname = entry->procname;

		link = sysctl_find_entry(&tmp_head, dir, procname, strlen(procname));
		tmp_head->nreg++;
	}
	return true;
}

static int sysctl_insert_header(struct sysctl_dir *dir, struct ctl_table_header *header);

// Makes the entries of a namespace's table visible as links in the common set. The lock is held on
// entry and on return, but may be released in between for the allocation.
static int sysctl_insert_links(struct ctl_table_header *head)
{
	struct ctl_table_set *core_set = &sysctl_table_root.default_set;
	struct sysctl_dir *core_parent;
	struct ctl_table_header *links;
	int err;

	if (head->set == core_set)
		return 0;
	core_parent = sysctl_translate_dir(core_set, head->parent);
	// Not an error. If the directory is itself a link in the common set, that link already leads
	// to everything below it.
	if (IS_ERR(core_parent))
		return 0;
	if (sysctl_links_present(core_parent, head, head->root))
		return 0;

	// The extra registration keeps core_parent in place while the lock is released for an
	// allocation that may sleep; it is given back at the end.
	core_parent->header.nreg++;
	spin_unlock(&sysctl_lock);
	links = sysctl_new_links(core_parent, head);
	spin_lock(&sysctl_lock);
	err = -ENOMEM;
	if (!links)
		goto out;
	err = 0;
	// Another task may have added the same links in the meantime. They are then counted for this
	// header too, and the new block is discarded.
	if (sysctl_links_present(core_parent, head, head->root)) {
		kfree(links);
		goto out;
	}
	err = sysctl_insert_header(core_parent, links);
	if (err)
		kfree(links);
out:
	sysctl_drop_header(&core_parent->header);
	return err;
}

// Attaches a header to a directory, with the lock held. Links in the common set come first, then
// the entries one by one. A failure undoes the finished steps and leaves header->parent null, so
// the caller can free the header.
static int sysctl_insert_header(struct sysctl_dir *dir, struct ctl_table_header *header)
{
	struct ctl_table *entry, *failed;
	int err;

	// A permanently empty directory takes nothing.
	if (sysctl_is_empty_dir(&dir->header))
		return -EROFS;
	// The marker makes the directory itself permanently empty, which is possible only while it has
	// no entries.
	if (header->ctl_table == sysctl_empty_marker) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		dir->header.ctl_table[0].type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
	}

	// The registration must come before sysctl_insert_links, which can release the lock while dir
	// is still needed. The parent is also set first, because both the links and the tree insertion
	// start from it.
	dir->header.nreg++;
	header->parent = dir;
	err = sysctl_insert_links(header);
	if (err)
		goto fail_links;
	sysctl_for_each_entry(entry, header) {
		err = sysctl_insert_entry(header, entry);
		if (err)
			goto fail;
	}
	return 0;
fail:
	// The failing entry was not linked into the tree, so the erasing stops just before it.
	failed = entry;
	for (entry = header->ctl_table; entry < failed; entry++)
		sysctl_erase_entry(header, entry);
	sysctl_put_links(header);
fail_links:
	if (header->ctl_table == sysctl_empty_marker)
		dir->header.ctl_table[0].type = SYSCTL_TABLE_TYPE_DEFAULT;
	header->parent = nullptr;
	sysctl_drop_header(&dir->header);
	return err;
}

static struct sysctl_dir *sysctl_new_dir(struct ctl_table_set *set, const char *name, size_t namelen)
{
	struct ctl_table *table;
	struct sysctl_dir *new_dir;
	struct sysctl_node *node;
	char *new_name;

	// A directory is a header with a table of one entry that carries its own name, all in one
	// block. The name usually points into a longer path, so namelen bytes are copied, and the
	// extra zeroed byte ends the string.
	new_dir = (struct sysctl_dir *)kzalloc(sizeof(*new_dir) + sizeof(struct sysctl_node) +
						       sizeof(struct ctl_table) * 2 + namelen + 1,
					       GFP_KERNEL);
	if (!new_dir)
		return nullptr;
	node = (struct sysctl_node *)(new_dir + 1);
	table = (struct ctl_table *)(node + 1);
	new_name = (char *)(table + 2);
	memcpy(new_name, name, namelen);
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	sysctl_init_header(&new_dir->header, set->dir.header.root, set, node, table, 1);
	new_dir->root = RB_ROOT;
	return new_dir;
}

// Consumes the registration reference on dir; the result carries one.
static struct sysctl_dir *sysctl_get_subdir(struct sysctl_dir *dir, const char *name, size_t namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct sysctl_dir *subdir, *new_dir = nullptr;
	int err;

	spin_lock(&sysctl_lock);
	subdir = sysctl_find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	// The allocation may sleep, so the lock is released for it. The registration the caller passed
	// in keeps dir in place meanwhile.
	spin_unlock(&sysctl_lock);
	new_dir = sysctl_new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = (struct sysctl_dir *)ERR_PTR(-ENOMEM);
	if (!new_dir)
		goto failed;

	// Someone may have made it while the lock was released.
	subdir = sysctl_find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	err = sysctl_insert_header(dir, &new_dir->header);
	subdir = (struct sysctl_dir *)ERR_PTR(err);
	if (err)
		goto failed;
	subdir = new_dir;
found:
	// A directory made here goes from 1 registration to 2, and the drop of new_dir below leaves 1
	// for the caller. If another task's directory was found instead, the unused new_dir falls from
	// 1 to 0 and is freed.
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		char path[256];

		sysctl_dir_path(dir, path, sizeof(path));
		pr_err("sysctl could not get directory: %s%*.*s %ld\n", path, (int)namelen, (int)namelen, name,
		       PTR_ERR(subdir));
	}
	// The caller's registration on dir ends here on failure as well. A directory inserted above
	// holds one of its own on dir.
	sysctl_drop_header(&dir->header);
	if (new_dir)
		sysctl_drop_header(&new_dir->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

/* ---- Registration ---- */

static __printf(3, 4) int sysctl_err(const char *path, const struct ctl_table *table, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
	va_end(args);
	// The fixed return value lets the caller combine results with a bitwise OR.
	return -EINVAL;
}

static bool sysctl_handler_checks_data(proc_handler_t *h)
{
	return h == proc_dostring || h == proc_dobool || h == proc_dointvec || h == proc_douintvec ||
	       h == proc_douintvec_minmax || h == proc_dointvec_minmax || h == proc_dou8vec_minmax ||
	       h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies ||
	       h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

static int sysctl_validate_table(const char *path, struct ctl_table_header *header)
{
	struct ctl_table *entry;
	int err = 0;

	// The loop goes on after a bad entry, so one call logs the problems of the whole table.
	// Combining -EINVAL with 0 or with itself leaves -EINVAL.
	sysctl_for_each_entry(entry, header) {
		proc_handler_t *h = entry->proc_handler;

		if (sysctl_handler_checks_data(h)) {
			if (!entry->data)
				err |= sysctl_err(path, entry, "No data");
			if (!entry->maxlen)
				err |= sysctl_err(path, entry, "No maxlen");
			else if ((h == proc_douintvec || h == proc_douintvec_minmax) &&
				 entry->maxlen != sizeof(unsigned int))
				err |= sysctl_err(path, entry, "array not allowed");
			else if ((h == proc_dou8vec_minmax || h == proc_dobool) && entry->maxlen != 1)
				err |= sysctl_err(path, entry, "array not allowed");
		}
		if (!h)
			err |= sysctl_err(path, entry, "No proc_handler");
		// Only read and write bits may be set. 0644 passes, while 0755 masked with 0666 gives
		// 0644, which differs and is refused. This also keeps directory and link types out of
		// registered tables.
		if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode)
			err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
	}
	return err;
}

// Registers a table below path and creates missing directories on the way. Neither the table nor
// the path string is copied, so both have to stay valid while the table is registered. A failure
// returns null, with the cause in the log at most.
struct ctl_table_header *register_sysctl_table_set(struct ctl_table_set *set, const char *path,
						   struct ctl_table *table, size_t table_size)
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	struct sysctl_dir *dir;
	const char *name;

	header = (struct ctl_table_header *)kzalloc(sizeof(*header) + sizeof(struct sysctl_node) * table_size,
						    GFP_KERNEL_ACCOUNT);
	if (!header)
		return nullptr;
	sysctl_init_header(header, root, set, (struct sysctl_node *)(header + 1), table, table_size);
	if (sysctl_validate_table(path, header))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	// One registration travels along the path: sysctl_get_subdir consumes the one on dir and
	// returns one on the next level. It consumes it on failure too, so the error exit inside the
	// loop has nothing to drop.
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	// Empty components count for nothing: "net//ipv4/" is "net/ipv4".
	for (name = path; name;) {
		const char *nextname;
		size_t namelen;

		while (*name == '/')
			name++;
		if (!*name)
			break;
		// For "net/ipv4" the first round takes 3 characters up to the slash, and the second finds
		// no slash and takes the remaining 4.
		nextname = strchr(name, '/');
		namelen = nextname ? (size_t)(nextname - name) : strlen(name);
		dir = sysctl_get_subdir(dir, name, namelen);
		if (IS_ERR(dir))
			goto fail;
		name += namelen;
	}

	spin_lock(&sysctl_lock);
	if (sysctl_insert_header(dir, header)) {
		sysctl_drop_header(&dir->header);
		spin_unlock(&sysctl_lock);
		goto fail;
	}
	// The inserted header now holds its own registration on dir, so the one carried along the path
	// can go.
	sysctl_drop_header(&dir->header);
	header->path = path;
	list_add_tail(&header->set_link, &set->headers);
	spin_unlock(&sysctl_lock);
	return header;
fail:
	// On each way here the header is in no tree and no inode has seen it, so it can be freed at
	// once.
	kfree(header);
	return nullptr;
}

struct ctl_table_header *register_sysctl_sz(const char *path, struct ctl_table *table, size_t table_size)
{
	return register_sysctl_table_set(&sysctl_table_root.default_set, path, table, table_size);
}

struct ctl_table_header *register_sysctl_mount_point(const char *path)
{
	// The marker has no named entry, so nothing appears in the directory; only its type changes.
	// Later registrations directly in it fail with -EROFS inside and return null.
	return register_sysctl_sz(path, sysctl_empty_marker, ARRAY_SIZE(sysctl_empty_marker));
}

void register_sysctl_init(const char *path, struct ctl_table *table, const char *table_name, size_t table_size)
{
	// The header is not kept, so a table registered this way cannot be unregistered by the caller.
	if (!register_sysctl_sz(path, table, table_size))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

// Sleeps until running handlers are done. A handler must therefore not unregister its own table,
// as it would wait for itself. A null header is accepted, so the result of a failed registration
// can be passed in.
void unregister_sysctl_table(struct ctl_table_header *header)
{
	might_sleep();
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	list_del_init(&header->set_link);
	sysctl_drop_header(header);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *set))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	set->root = root;
	INIT_LIST_HEAD(&set->headers);
	// The top directory gets no nodes, because it is never an entry of another directory. The
	// registration it starts with is not dropped here, so the top stays while tables come and go.
	sysctl_init_header(&set->dir.header, root, set, nullptr, sysctl_root_table, 1);
	set->dir.root = RB_ROOT;
}

// A set is retired only after its tables are unregistered.
void retire_sysctl_set(struct ctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

bool sysctl_set_visible(struct ctl_table_set *set) { return !set->is_seen || set->is_seen(set); }

int sysctl_entry_mode(struct ctl_table_header *head, const struct ctl_table *table)
{
	// The root's hook may answer differently for each caller; the mode in the table is only the
	// fallback.
	if (head->root && head->root->permissions)
		return head->root->permissions(head, table);
	return table->mode;
}

void sysctl_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	// The count rises before the wake-up, so a woken task that compares it in sysctl_file_poll
	// sees the change.
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

/* ---- Inodes and permissions ---- */

extern const struct inode_operations sysctl_file_inode_ops;
extern const struct inode_operations sysctl_dir_inode_ops;
extern const struct file_operations sysctl_file_ops;
extern const struct file_operations sysctl_dir_file_ops;
extern const struct dentry_operations sysctl_dentry_ops;

static struct inode *sysctl_make_inode(struct super_block *sb, struct ctl_table_header *head,
				       const struct ctl_table *table)
{
	struct ctl_table_root *root = head->root;
	struct proc_inode_info *ei;
	struct inode *inode = new_inode(sb);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_number = get_next_ino();
	ei = PROC_I(inode);

	spin_lock(&sysctl_lock);
	// Check and insertion share one hold of the lock. The inode is either on the header's list in
	// time for unregistration to drop its dentries, or it is refused.
	if (unlikely(head->unregistering)) {
		spin_unlock(&sysctl_lock);
		iput(inode);
		return (struct inode *)ERR_PTR(-ENOENT);
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	hlist_add_head(&ei->sibling_inodes, &head->inodes);
	// This reference keeps the header's memory for as long as the inode lives, even after the
	// table is unregistered; sysctl_evict_inode gives it back.
	head->count++;
	spin_unlock(&sysctl_lock);

	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		// A registered file's mode has only permission bits, so the type is added here; a
		// directory's mode already contains it.
		inode->i_mode |= S_IFREG;
		inode->i_op = &sysctl_file_inode_ops;
		inode->i_fops = &sysctl_file_ops;
	} else {
		inode->i_op = &sysctl_dir_inode_ops;
		inode->i_fops = &sysctl_dir_file_ops;
		if (sysctl_is_empty_dir(head))
			make_empty_dir_inode(inode);
	}
	if (root->set_ownership) {
		root->set_ownership(head, table, &inode->i_owner_uid, &inode->i_owner_gid);
	} else {
		inode->i_owner_uid = GLOBAL_ROOT_UID;
		inode->i_owner_gid = GLOBAL_ROOT_GID;
	}
	return inode;
}

void sysctl_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	hlist_del_init(&PROC_I(inode)->sibling_inodes);
	// Whichever comes last, the final inode or sysctl_drop_header, frees the header.
	if (!--head->count)
		kfree_rcu(head, rcu);
	spin_unlock(&sysctl_lock);
}

// /proc/sys itself has no header of its own: it shows the common set's top.
static struct ctl_table_header *sysctl_inode_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;

	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_header_grab(head);
}

// Capabilities play no part: only the mode's owner, group or other bits.
static int sysctl_check_perm(struct ctl_table_header *head, const struct ctl_table *table, int op)
{
	// The owner or group bits are shifted down to the lowest three, and only those are tested.
	// With mode 0644, global root gets 6, read and write, and others get 4, read only. With 0444
	// even root may not write.
	int mode = sysctl_entry_mode(head, table);

	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct ctl_table_header *head;
	const struct ctl_table *table;
	int error;

	if ((mask & PERM_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	head = sysctl_inode_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	// No entry means the top of /proc/sys, where only writing is refused.
	table = PROC_I(inode)->sysctl_entry;
	if (!table)
		error = (mask & PERM_WRITE) ? -EACCES : 0;
	else
		error = sysctl_check_perm(head, table, mask & ~PERM_NOT_BLOCK);
	sysctl_header_finish(head);
	return error;
}

static int sysctl_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error;

	// Mode and ownership are decided by the table and its root, so they cannot be changed through
	// the file system.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

static int sysctl_inode_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
				u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct ctl_table_header *head = sysctl_inode_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	// The type bits come from the inode and the permissions from the entry as it is now, in case
	// the table's mode changed after the inode was made.
	if (table)
		stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
	sysctl_header_finish(head);
	return 0;
}

/* ---- Lookup and directory reading ---- */

static struct dentry *sysctl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct ctl_table_header *head = sysctl_inode_header(dir);
	const struct qstr *name = &dentry->d_name;
	struct ctl_table_header *h = nullptr;
	struct ctl_table *p;
	struct inode *inode;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	struct sysctl_dir *ctl_dir;
	int ret;

	if (IS_ERR(head))
		return (struct dentry *)ERR_CAST(head);
	// The inode is a directory, so its header is the one embedded in a sysctl_dir.
	ctl_dir = container_of(head, struct sysctl_dir, header);

	// From here two uses are held, one on the directory and one on the header of the entry found.
	// Both last until the inode has its own reference.
	p = sysctl_lookup_entry(&h, ctl_dir, (const char *)name->name, name->len);
	if (!p)
		goto out;
	if (S_ISLNK(p->mode)) {
		ret = sysctl_resolve_link(&h, &p);
		err = (struct dentry *)ERR_PTR(ret);
		if (ret)
			goto out;
	}
	// Set before the dentry gets its inode, so that later cache searches already compare by
	// namespace.
	d_set_d_op(dentry, &sysctl_dentry_ops);
	inode = sysctl_make_inode(dir->i_super, h, p);
	if (IS_ERR(inode)) {
		err = (struct dentry *)ERR_CAST(inode);
		goto out;
	}
	err = d_splice_alias(inode, dentry);
out:
	if (h)
		sysctl_header_finish(h);
	sysctl_header_finish(head);
	return err;
}

// Finds or makes the entry's dentry below the directory being read and emits it.
static bool sysctl_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
			      struct ctl_table *table)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct inode *inode;
	struct qstr qname;
	unsigned int type;
	u64 ino;

	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	qname.hash = full_name_hash(dir, table->procname, qname.len);

	child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child)
			return false;
		inode = sysctl_make_inode(dir->d_sb, head, table);
		if (IS_ERR(inode)) {
			dput(child);
			return false;
		}
		d_set_d_op(child, &sysctl_dentry_ops);
		d_add(child, inode);
	}
	inode = d_inode(child);
	if (!inode) {
		dput(child);
		return false;
	}
	ino = inode->i_number;
	// Moves the file type bits down to the directory entry types: 0100000 becomes 8 for a regular
	// file and 0040000 becomes 4 for a directory.
	type = inode->i_mode >> 12;
	// The dentry can go before the entry is emitted, because the name belongs to the table, whose
	// header the caller keeps in use.
	dput(child);
	return dir_emit(ctx, (const char *)qname.name, (int)qname.len, ino, type);
}

static bool sysctl_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
				   struct ctl_table *table)
{
	bool ret = true;

	// Resolving a link gives up the use it was handed, but the directory walk still needs its own
	// use of the link's header to find the next entry. That is why a second one is taken.
	head = sysctl_header_grab(head);
	if (IS_ERR(head))
		return true;
	// A link the task's namespace cannot resolve is left out silently.
	if (sysctl_resolve_link(&head, &table) == 0)
		ret = sysctl_fill_cache(file, ctx, head, table);
	sysctl_header_finish(head);
	return ret;
}

static bool sysctl_dir_scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos,
			    struct file *file, struct dir_context *ctx)
{
	bool res;

	// Skips what earlier reads have delivered. With ctx->pos at 4, the entries at 2 and 3 are
	// passed over, the next one is emitted, and ctx->pos becomes 5.
	if ((*pos)++ < (unsigned long)ctx->pos)
		return true;
	if (S_ISLNK(table->mode))
		res = sysctl_link_fill_cache(file, ctx, head, table);
	else
		res = sysctl_fill_cache(file, ctx, head, table);
	// The position stays put when emitting fails, so the next read offers the same entry again.
	if (res)
		ctx->pos = (loff_t)*pos;
	return res;
}

static int sysctl_dir_iterate(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = sysctl_inode_header(file_inode(file));
	struct ctl_table_header *h = nullptr;
	struct ctl_table *entry;
	struct sysctl_dir *ctl_dir;
	unsigned long pos;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	ctl_dir = container_of(head, struct sysctl_dir, header);
	if (!dir_emit_dots(file, ctx))
		goto out;
	// Positions 0 and 1 belong to the two dot entries.
	pos = 2;
	for (sysctl_first_entry(ctl_dir, &h, &entry); h; sysctl_next_entry(&h, &entry)) {
		if (!sysctl_dir_scan(h, entry, &pos, file, ctx)) {
			// Leaving the loop early skips sysctl_next_entry, which would have dropped this use.
			sysctl_header_finish(h);
			break;
		}
	}
out:
	sysctl_header_finish(head);
	return 0;
}

/* ---- Reading, writing, polling ---- */

// Requests this large are refused before anything is allocated.
#define SYSCTL_MAX_REQUEST 8388608U

// Serves both reads and writes. The header stays in use for the whole call, so
// unregister_sysctl_table waits for the handler to return before it goes on.
static ssize_t sysctl_call_handler(struct kiocb *iocb, struct iov_iter *iter, int write)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct ctl_table_header *head = sysctl_inode_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	size_t count = iov_iter_count(iter);
	char *kbuf;
	ssize_t error;

	if (IS_ERR(head))
		return PTR_ERR(head);
	error = -EPERM;
	if (sysctl_check_perm(head, table, write ? PERM_WRITE : PERM_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	error = -ENOMEM;
	if (count >= SYSCTL_MAX_REQUEST)
		goto out;
	// The extra byte leaves room for a terminator even when the request fills the buffer.
	kbuf = (char *)kvzalloc(count + 1, GFP_KERNEL);
	if (!kbuf)
		goto out;
	if (write) {
		error = -EFAULT;
		if (_copy_from_iter(kbuf, count, iter) != count)
			goto out_free_buf;
		kbuf[count] = '\0';
	}
	if (cgroup_bpf_enabled(cg_sysctl)) {
		// The filter receives the addresses of the buffer, length and position, so the handler and
		// the final kvfree work with whatever it leaves there.
		error = __cgroup_bpf_run_filter_sysctl(head, table, write, &kbuf, &count, &iocb->ki_pos, cg_sysctl);
		if (error)
			goto out_free_buf;
	}
	// count goes in as the size of the request and comes back as the number of bytes handled,
	// which is what is copied out and returned.
	error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
	if (error)
		goto out_free_buf;
	if (!write) {
		error = -EFAULT;
		if (_copy_to_iter(kbuf, count, iter) < count)
			goto out_free_buf;
	}
	error = (ssize_t)count;
out_free_buf:
	kvfree(kbuf);
out:
	sysctl_header_finish(head);
	return error;
}

static ssize_t sysctl_file_read(struct kiocb *iocb, struct iov_iter *iter) { return sysctl_call_handler(iocb, iter, 0); }

static ssize_t sysctl_file_write(struct kiocb *iocb, struct iov_iter *iter)
{
	return sysctl_call_handler(iocb, iter, 1);
}

static int sysctl_file_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = sysctl_inode_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	// Remembers the event count at open, so the first poll reports only changes made since then.
	if (table->poll)
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
	sysctl_header_finish(head);
	return 0;
}

// Waiting on the entry's queue comes with the poll system call; the event
// count already tells a caller whether the value changed since it looked.
static __poll_t sysctl_file_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = sysctl_inode_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	__poll_t ret = SYSCTL_DEFAULT_POLLMASK;
	unsigned long event;

	if (IS_ERR(head))
		return EPOLLERR | EPOLLHUP;
	if (!table->proc_handler || !table->poll)
		goto out;
	event = (unsigned long)filp->private_data;
	// The new count is stored, so a change is reported once to each open file. Several changes
	// between two polls show up as one.
	if (event != (unsigned long)atomic_read(&table->poll->event)) {
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
		ret = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
	}
out:
	sysctl_header_finish(head);
	return ret;
}

/* ---- Dentries ---- */

static bool sysctl_header_seen(struct ctl_table_header *p);

// A cached entry of another namespace's set is looked up again, so that a
// task that changed namespaces reaches its own set's entry.
static int sysctl_dentry_revalidate(struct dentry *dentry, unsigned int flags)
{
	// Asks the path walk to come back outside RCU mode before the inode and its header are
	// examined.
	if (flags & WALK_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	if (!inode || !PROC_I(inode)->sysctl)
		return 1;
	if (PROC_I(inode)->sysctl->unregistering)
		return 0;
	return sysctl_header_seen(PROC_I(inode)->sysctl);
}

static int sysctl_dentry_delete(const struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	// A non-zero answer makes the dentry cache discard the dentry when its last user leaves
	// instead of keeping it.
	return inode && PROC_I(inode)->sysctl && PROC_I(inode)->sysctl->unregistering;
}

static bool sysctl_header_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	bool res;

	spin_lock(&sysctl_lock);
	if (p->unregistering)
		res = false;
	else
		res = !set->is_seen || set->is_seen(set);
	spin_unlock(&sysctl_lock);
	return res;
}

// Equal names of different namespaces' tables never match each other's dentries.
static int sysctl_dentry_compare(const struct dentry *dentry, unsigned int len, const char *str,
				 const struct qstr *name)
{
	struct ctl_table_header *head;
	struct inode *inode;

	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	// Zero means a match. A dentry still being looked up has no inode to judge by, so the name
	// alone decides.
	if (d_in_lookup(dentry))
		return 0;
	inode = READ_ONCE(dentry->d_inode);
	if (!inode)
		return 1;
	head = READ_ONCE(PROC_I(inode)->sysctl);
	// An inode without a header does not match, and neither does one whose set the current task
	// cannot see.
	return !head || !sysctl_header_seen(head);
}

const struct dentry_operations sysctl_dentry_ops = {
	.d_revalidate = sysctl_dentry_revalidate,
	.d_compare = sysctl_dentry_compare,
	.d_delete = sysctl_dentry_delete,
};

const struct file_operations sysctl_file_ops = {
	.llseek = default_llseek,
	.read_iter = sysctl_file_read,
	.write_iter = sysctl_file_write,
	.poll = sysctl_file_poll,
	.open = sysctl_file_open,
};

const struct file_operations sysctl_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = sysctl_dir_iterate,
};

const struct inode_operations sysctl_file_inode_ops = {
	.permission = sysctl_inode_permission,
	.setattr = sysctl_inode_setattr,
	.getattr = sysctl_inode_getattr,
};

const struct inode_operations sysctl_dir_inode_ops = {
	.lookup = sysctl_lookup,
	.permission = sysctl_inode_permission,
	.setattr = sysctl_inode_setattr,
	.getattr = sysctl_inode_getattr,
};

int sysctl_proc_start(void)
{
	struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);

	if (!proc_sys_root)
		return -ENOMEM;
	// Inodes of this entry have no sysctl header, which sysctl_inode_header takes to mean the top
	// of the common set.
	proc_sys_root->proc_iops = &sysctl_dir_inode_ops;
	proc_sys_root->proc_dir_ops = &sysctl_dir_file_ops;
	// Counted on demand: the tree below changes without the entry knowing.
	proc_sys_root->nlink = 0;
	return 0;
}

/* ---- "sysctl.path=value" on the command line ---- */

static const struct {
	const char *old_param;
	const char *sysctl_param;
} sysctl_param_aliases[] = {
	{"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
	{"hung_task_panic", "kernel.hung_task_panic"},
	{"numa_zonelist_order", "vm.numa_zonelist_order"},
	{"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

static const char *sysctl_find_alias(const char *param)
{
	for (const auto &alias : sysctl_param_aliases)
		if (!strcmp(alias.old_param, param))
			return alias.sysctl_param;
	return nullptr;
}

bool sysctl_param_has_alias(const char *param) { return sysctl_find_alias(param) != nullptr; }

// Opens a file below the mount for writing, with the checks an open by name makes.
static struct file *sysctl_open_below(struct vfsmount *mnt, const char *name)
{
	struct path path;
	struct file *file;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &path);

	if (err)
		return (struct file *)ERR_PTR(err);
	err = inode_permission(mnt_idmap(path.mnt), d_inode(path.dentry), PERM_WRITE | PERM_OPEN);
	if (err)
		file = (struct file *)ERR_PTR(err);
	else
		file = dentry_open(&path, O_WRONLY, current_cred());
	// The opened file holds its own references to the path, so this one is dropped on success and
	// failure alike.
	path_put(&path);
	return file;
}

// Receives the command line's parameters one at a time. Parameters that are not sysctls are
// ignored, and a setting that fails is logged, both with 0 as the result. Only a missing or empty
// value returns -EINVAL.
static int process_sysctl_arg(char *param, char *val, const char *unused, void *arg)
{
	struct vfsmount **proc_mnt = (struct vfsmount **)arg;
	struct file_system_type *proc_fs_type;
	struct file *file;
	int len, err;
	char *path;
	loff_t pos = 0;
	ssize_t wret;

	if (strncmp(param, "sysctl", sizeof("sysctl") - 1) == 0) {
		// "sysctl.kernel.hung_task_panic" is cut to "kernel.hung_task_panic". Without a dot or
		// slash after "sysctl" it is some other parameter.
		param += sizeof("sysctl") - 1;
		if (param[0] != '/' && param[0] != '.')
			return 0;
		param++;
	} else {
		param = const_cast<char *>(sysctl_find_alias(param));
		if (!param)
			return 0;
	}
	if (!val)
		return -EINVAL;
	len = (int)strlen(val);
	if (len == 0)
		return -EINVAL;

	// The first setting mounts a private instance; the caller unmounts it.
	if (!*proc_mnt) {
		proc_fs_type = get_fs_type("proc");
		if (!proc_fs_type) {
			pr_err("Failed to find procfs to set sysctl from command line\n");
			return 0;
		}
		struct vfsmount *mnt = kern_mount(proc_fs_type);
		put_filesystem(proc_fs_type);
		if (IS_ERR(mnt)) {
			pr_err("Failed to mount procfs to set sysctl from command line\n");
			return 0;
		}
		*proc_mnt = mnt;
	}

	path = kasprintf(GFP_KERNEL, "sys/%s", param);
	if (!path)
		panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", param);
	// "sys/kernel.hung_task_panic" becomes "sys/kernel/hung_task_panic", looked up from the root
	// of the mount. Slashes already in the name stay as they are.
	strreplace(path, '.', '/');

	file = sysctl_open_below(*proc_mnt, path);
	if (IS_ERR(file)) {
		err = (int)PTR_ERR(file);
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param, val);
		else
			pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, param, val);
		goto out;
	}
	// The length leaves out the terminator, so the handler sees the value exactly as it was typed.
	wret = kernel_write(file, val, (size_t)len, &pos);
	if (wret < 0) {
		err = (int)wret;
		if (err == -EINVAL)
			pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
		else
			pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(err), param,
			       val);
	} else if (wret != len) {
		pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
		       len, path, param, val);
	}
	err = filp_close(file, nullptr);
	if (err)
		pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), param, val);
out:
	kfree(path);
	return 0;
}

void do_sysctl_args(void)
{
	char *command_line;
	struct vfsmount *proc_mnt = nullptr;

	// The parser works on a copy, because the callback gets writable pointers into the text and
	// saved_cmdline should stay unchanged.
	command_line = kstrdup(saved_cmdline, GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
	// The address of proc_mnt reaches the callback as its last argument, so one mount serves all
	// settings. It stays null if no setting needed it.
	params_parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);
	if (proc_mnt)
		kern_unmount(proc_mnt);
	kfree(command_line);
}
