// Registration of /proc/sys tables into sets. Registration records the
// table with its path in its set; the file system that shows the sets reads
// them from there.
#include <zelvo/sysctl.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>

static struct ctl_table_set *default_lookup(struct ctl_table_root *root) { return &root->default_set; }

struct ctl_table_root sysctl_table_root = {
	.default_set = {
		.is_seen = nullptr,
		.root = &sysctl_table_root,
		.headers = LIST_HEAD_INIT(sysctl_table_root.default_set.headers),
	},
	.lookup = default_lookup,
	.permissions = nullptr,
};

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *set))
{
	set->is_seen = is_seen;
	set->root = root;
	INIT_LIST_HEAD(&set->headers);
}

// A set is retired only after its tables are unregistered.
void retire_sysctl_set(struct ctl_table_set *set) { WARN_ON(!list_empty(&set->headers)); }

struct ctl_table_header *register_sysctl_table_set(struct ctl_table_set *set, const char *path,
						   struct ctl_table *table, size_t table_size)
{
	struct ctl_table_header *head = (struct ctl_table_header *)kzalloc(sizeof(*head), GFP_KERNEL);

	if (!head)
		return nullptr;
	head->ctl_table = table;
	head->ctl_table_size = (int)table_size;
	head->path = path;
	head->root = set->root;
	head->set = set;
	list_add_tail(&head->set_link, &set->headers);
	return head;
}

struct ctl_table_header *register_sysctl_sz(const char *path, struct ctl_table *table, size_t table_size)
{
	return register_sysctl_table_set(&sysctl_table_root.default_set, path, table, table_size);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
	if (!header)
		return;
	list_del(&header->set_link);
	kfree(header);
}

bool sysctl_set_visible(struct ctl_table_set *set) { return !set->is_seen || set->is_seen(set); }

int sysctl_entry_mode(struct ctl_table_header *head, const struct ctl_table *table)
{
	if (head->root && head->root->permissions)
		return head->root->permissions(head, table);
	return table->mode;
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}
