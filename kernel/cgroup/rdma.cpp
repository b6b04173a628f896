// The "rdma" controller: per-device limits on the handles and objects that
// RDMA drivers charge. A cgroup keeps a pool per device only while the pool
// carries a charge or a limit; the device list and every pool are guarded by
// one mutex.
#include "cgroup-internal.h"

#include <zelvo/cgroup_rdma.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

// Charges RDMA resources against per-device limits at every level of the cgroup hierarchy.
// rdmacg_try_charge climbs from the current task's cgroup to the root, creating pools as needed,
// and undoes the levels below a refusal. On success it hands out a referenced state, which
// rdmacg_uncharge later walks and releases. Each pool sits on two lists, its cgroup's and its
// device's, so either side can find and drop it. The pool helpers take no lock themselves and
// expect rdmacg_mutex to be held.
#define RDMACG_MAX 0x7fffffff
#define RDMACG_MAX_STR "max"

static DEFINE_MUTEX(rdmacg_mutex);
static LIST_HEAD(rdmacg_devices);

static const char *const rdmacg_resource_names[RDMACG_RESOURCE_MAX] = {
	"hca_handle",
	"hca_object",
};

struct rdmacg_resource {
	int max;
	int usage;
};

// usage_sum is the total of the usage fields and num_max_cnt the number of resources left at
// RDMACG_MAX. Together they tell whether the pool is still needed without a scan of the resources.
struct rdma_cg_pool {
	struct rdma_cg_device *device;
	struct rdmacg_resource resources[RDMACG_RESOURCE_MAX];
	struct list_head cg_node;
	struct list_head dev_node;
	u64 usage_sum;
	int num_max_cnt;
};

static struct rdma_cg_state *css_rdmacg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct rdma_cg_state, css) : nullptr;
}

static struct rdma_cg_state *parent_rdmacg(struct rdma_cg_state *cg) { return css_rdmacg(cg->css.parent); }

// Keeps num_max_cnt in step, which changes only when a resource crosses between limited and
// unlimited. With two unlimited resources the count is 2; setting one to 100 makes it 1, going
// from 100 to 200 leaves it at 1, and RDMACG_MAX brings back 2.
static void pool_set_max(struct rdma_cg_pool *rpool, int index, int value)
{
	if (value == RDMACG_MAX) {
		if (rpool->resources[index].max != RDMACG_MAX)
			rpool->num_max_cnt++;
	} else if (rpool->resources[index].max == RDMACG_MAX) {
		rpool->num_max_cnt--;
	}
	rpool->resources[index].max = value;
}

// Both unlinks must come before the kfree, or one of the lists would keep a dangling node.
static void pool_free(struct rdma_cg_pool *rpool)
{
	list_del(&rpool->cg_node);
	list_del(&rpool->dev_node);
	kfree(rpool);
}

// A pool with no charge and no limit says nothing.
static void pool_free_if_unused(struct rdma_cg_pool *rpool)
{
	if (rpool->usage_sum == 0 && rpool->num_max_cnt == RDMACG_RESOURCE_MAX)
		pool_free(rpool);
}

static struct rdma_cg_pool *pool_find(struct rdma_cg_state *cg, struct rdma_cg_device *device)
{
	struct rdma_cg_pool *pool;
	list_for_each_entry(pool, &cg->rpools, cg_node)
		if (pool->device == device)
			return pool;
	return nullptr;
}

// Finds the pool or makes one; failure is an ERR_PTR, not null. A new pool carries neither charge
// nor limit, so the caller has to give it one or pass it to pool_free_if_unused.
static struct rdma_cg_pool *pool_get(struct rdma_cg_state *cg, struct rdma_cg_device *device)
{
	struct rdma_cg_pool *rpool = pool_find(cg, device);
	if (rpool)
		return rpool;
	rpool = (struct rdma_cg_pool *)kzalloc(sizeof(*rpool), GFP_KERNEL);
	if (!rpool)
		return (struct rdma_cg_pool *)ERR_PTR(-ENOMEM);
	rpool->device = device;
	// The zero left by kzalloc would be a limit that refuses the first charge.
	for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
		rpool->resources[i].max = RDMACG_MAX;
	rpool->num_max_cnt = RDMACG_RESOURCE_MAX;
	INIT_LIST_HEAD(&rpool->cg_node);
	INIT_LIST_HEAD(&rpool->dev_node);
	list_add_tail(&rpool->cg_node, &cg->rpools);
	list_add_tail(&rpool->dev_node, &device->rpools);
	return rpool;
}

static void rdma_cg_uncharge_one(struct rdma_cg_state *cg, struct rdma_cg_device *device, int index)
{
	struct rdma_cg_pool *rpool = pool_find(cg, device);
	// Unregistering a device frees its pools even with charges outstanding, so a late uncharge may
	// find none. It then only warns, and the caller's walk goes on to the parent.
	if (!rpool) {
		pr_warn("Invalid device %p or rdma cgroup %p\n", (void *)device, (void *)cg);
		return;
	}
	rpool->resources[index].usage--;
	WARN_ON_ONCE(rpool->resources[index].usage < 0);
	rpool->usage_sum--;
	pool_free_if_unused(rpool);
}

// Uncharges from cg upward, stopping before stop_cg; a null stop_cg takes in the root as well. It
// also drops the reference taken by rdmacg_try_charge, so the caller must not use cg afterwards
// without another one.
void rdma_cg_uncharge_upto(struct rdma_cg_state *cg, struct rdma_cg_device *device, struct rdma_cg_state *stop_cg,
			   int index)
{
	mutex_lock(&rdmacg_mutex);
	for (struct rdma_cg_state *p = cg; p != stop_cg; p = parent_rdmacg(p))
		rdma_cg_uncharge_one(p, device, index);
	mutex_unlock(&rdmacg_mutex);
	css_put(&cg->css);
}

void rdmacg_uncharge(struct rdma_cg_state *cg, struct rdma_cg_device *device, enum rdmacg_resource_type index)
{
	// rdmacg_try_charge refuses such an index, so there is neither a charge nor a reference to
	// give back.
	if (index >= RDMACG_RESOURCE_MAX)
		return;
	rdma_cg_uncharge_upto(cg, device, nullptr, index);
}

int rdmacg_try_charge(struct rdma_cg_state **rdmacg, struct rdma_cg_device *device, enum rdmacg_resource_type index)
{
	struct rdma_cg_state *cg, *p;
	int ret = 0;

	if (index >= RDMACG_RESOURCE_MAX)
		return -EINVAL;
	// A task moving meanwhile may leave a dying state: take the one it has now.
	for (;;) {
		// The read section keeps the state from being freed between the lookup and the attempt to
		// take a reference.
		rcu_read_lock();
		cg = css_rdmacg(task_css(current, rdma_cgrp_id));
		bool got = css_tryget_online(&cg->css);
		rcu_read_unlock();
		if (got)
			break;
	}

	mutex_lock(&rdmacg_mutex);
	for (p = cg; p; p = parent_rdmacg(p)) {
		struct rdma_cg_pool *rpool = pool_get(p, device);
		if (IS_ERR(rpool)) {
			ret = (int)PTR_ERR(rpool);
			break;
		}
		int new_usage = rpool->resources[index].usage + 1;
		if (new_usage > rpool->resources[index].max) {
			ret = -EAGAIN;
			// The pool may have been made just now.
			pool_free_if_unused(rpool);
			break;
		}
		rpool->resources[index].usage = new_usage;
		rpool->usage_sum++;
	}
	mutex_unlock(&rdmacg_mutex);
	// The mutex is released by now because rdma_cg_uncharge_upto takes it itself. If the chain c,
	// b, root is refused at b, p is b and c alone is uncharged; if c itself refuses, nothing was
	// charged and only the reference goes.
	if (ret) {
		// Also drops the reference taken above.
		if (p != cg)
			rdma_cg_uncharge_upto(cg, device, p, index);
		else
			css_put(&cg->css);
		return ret;
	}
	*rdmacg = cg;
	return 0;
}

int rdmacg_register_device(struct rdma_cg_device *device)
{
	INIT_LIST_HEAD(&device->dev_node);
	INIT_LIST_HEAD(&device->rpools);
	mutex_lock(&rdmacg_mutex);
	list_add_tail(&device->dev_node, &rdmacg_devices);
	mutex_unlock(&rdmacg_mutex);
	return 0;
}

void rdmacg_unregister_device(struct rdma_cg_device *device)
{
	struct rdma_cg_pool *rpool, *tmp;

	mutex_lock(&rdmacg_mutex);
	list_del_init(&device->dev_node);
	// Charges still outstanding go with the pools.
	list_for_each_entry_safe(rpool, tmp, &device->rpools, dev_node)
		pool_free(rpool);
	mutex_unlock(&rdmacg_mutex);
}

// Parses "name=value" into *index and *value (RDMACG_MAX for a prefix of "max").
static int rdmacg_parse_token(const char *tok, int *index, int *value)
{
	const char *eq = strchr(tok, '=');
	if (!eq)
		return -EINVAL;
	size_t name_len = (size_t)(eq - tok);
	*index = -1;
	// The length is compared too, so a mere prefix of a resource name does not match.
	for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
		if (strlen(rdmacg_resource_names[i]) == name_len && !strncmp(tok, rdmacg_resource_names[i], name_len))
			*index = i;
	if (*index < 0)
		return -EINVAL;

	const char *v = eq + 1;
	size_t len = strlen(v);
	if (len > 23)
		return -EINVAL;
	if (v[0] >= '0' && v[0] <= '9') {
		unsigned int base = 10;
		if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
			base = 16;
			v += 2;
		} else if (v[0] == '0') {
			base = 8;
		}
		unsigned long long n = 0;
		bool any = base == 8;
		for (;; v++) {
			unsigned int d;
			if (*v >= '0' && *v <= '9')
				d = (unsigned int)(*v - '0');
			else if (*v >= 'a' && *v <= 'f')
				d = (unsigned int)(*v - 'a' + 10);
			else if (*v >= 'A' && *v <= 'F')
				d = (unsigned int)(*v - 'A' + 10);
			else
				break;
			if (d >= base)
				break;
			n = n * base + d;
			any = true;
			// Checking after each digit keeps n from wrapping, as it is at most 0x7fffffff before
			// the next step. 2147483647 passes and equals RDMACG_MAX, so it means no limit, while
			// 2147483648 is refused.
			if (n > RDMACG_MAX)
				return -EINVAL;
		}
		// Fails only for a 0x prefix with no hex digit behind it.
		if (!any)
			return -EINVAL;
		*value = (int)n;
		return 0;
	}
	if (strncmp(v, RDMACG_MAX_STR, len))
		return -EINVAL;
	*value = RDMACG_MAX;
	return 0;
}

// Cuts the next blank-separated word out of *pos; null at the end.
static char *rdmacg_next_word(char **pos)
{
	char *s = *pos;
	while (*s == ' ')
		s++;
	if (!*s)
		return nullptr;
	// Words are cut in place and point into the caller's buffer. From "dev0 hca_handle=5" the
	// first call returns dev0 and leaves *pos on the h; the second leaves it on the terminator, so
	// the third returns null.
	char *end = strchr(s, ' ');
	if (end) {
		*end = '\0';
		*pos = end + 1;
	} else {
		*pos = s + strlen(s);
	}
	return s;
}

static ssize_t rdma_cg_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct rdma_cg_state *cg = css_rdmacg(of_css(of));
	struct rdma_cg_device *device, *found = nullptr;
	char *options = strim(buf);
	unsigned int change = 0;
	int ret = 0;

	char *dev_name = rdmacg_next_word(&options);
	if (!dev_name)
		return -EINVAL;
	int *new_limits = (int *)kcalloc(RDMACG_RESOURCE_MAX, sizeof(int), GFP_KERNEL);
	if (!new_limits)
		return -ENOMEM;

	char *tok;
	// Every token is parsed before a limit is touched, so one bad token leaves all limits as they
	// were. A resource named twice keeps the last value.
	while ((tok = rdmacg_next_word(&options))) {
		int index, value;
		ret = rdmacg_parse_token(tok, &index, &value);
		if (ret)
			goto out;
		new_limits[index] = value;
		// 0 is a valid limit and also what kcalloc leaves behind, so this bit, not the value,
		// tells which resources were named.
		change |= 1U << index;
	}

	mutex_lock(&rdmacg_mutex);
	list_for_each_entry(device, &rdmacg_devices, dev_node)
		if (!strcmp(device->name, dev_name))
			found = device;
	if (!found) {
		ret = -ENODEV;
		goto out_unlock;
	}
	// Only the device name: nothing to change.
	if (change) {
		struct rdma_cg_pool *rpool = pool_get(cg, found);
		if (IS_ERR(rpool)) {
			ret = (int)PTR_ERR(rpool);
			goto out_unlock;
		}
		for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
			if (change & (1U << i))
				pool_set_max(rpool, i, new_limits[i]);
		// Setting the resources to max can leave a pool, even one made just above, with nothing to
		// hold.
		pool_free_if_unused(rpool);
	}
out_unlock:
	mutex_unlock(&rdmacg_mutex);
out:
	kfree(new_limits);
	return ret ? ret : (ssize_t)nbytes;
}

enum { RDMACG_SHOW_MAX, RDMACG_SHOW_CURRENT };

static int rdmacg_resource_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	struct rdma_cg_state *cg = css_rdmacg(css);
	struct rdma_cg_device *device;

	mutex_lock(&rdmacg_mutex);
	list_for_each_entry(device, &rdmacg_devices, dev_node) {
		// Reading creates no pools: a missing one is shown as no limit and no usage.
		struct rdma_cg_pool *rpool = pool_find(cg, device);
		seq_printf(sf, "%s ", device->name);
		for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) {
			int value;
			if (cft->private_ == RDMACG_SHOW_MAX)
				value = rpool ? rpool->resources[i].max : RDMACG_MAX;
			else
				value = rpool ? rpool->resources[i].usage : 0;
			seq_puts(sf, rdmacg_resource_names[i]);
			seq_putc(sf, '=');
			if (value == RDMACG_MAX)
				seq_puts(sf, RDMACG_MAX_STR);
			else
				seq_printf(sf, "%d", value);
			seq_putc(sf, ' ');
		}
		seq_putc(sf, '\n');
	}
	mutex_unlock(&rdmacg_mutex);
	return 0;
}

struct cgroup_file_type rdma_cg_files[] = {
	{.name = "max",
	 .private_ = RDMACG_SHOW_MAX,
	 .flags = CGF_NOT_ON_ROOT,
	 .seq_show = rdmacg_resource_show,
	 .write = rdma_cg_max_write},
	{.name = "current", .private_ = RDMACG_SHOW_CURRENT, .flags = CGF_NOT_ON_ROOT, .seq_show = rdmacg_resource_show},
	{},
};

struct cgroup_subsys_state *rdma_cg_state_alloc(struct cgroup_subsys_state *parent)
{
	(void)parent;
	struct rdma_cg_state *cg = (struct rdma_cg_state *)kzalloc(sizeof(*cg), GFP_KERNEL);
	if (!cg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&cg->rpools);
	return &cg->css;
}

// Lifting every limit lets the pools go as soon as their charges do.
void rdma_cg_state_offline(struct cgroup_subsys_state *css)
{
	struct rdma_cg_state *cg = css_rdmacg(css);
	struct rdma_cg_pool *rpool, *tmp;

	mutex_lock(&rdmacg_mutex);
	// The safe form of the walk is needed because pool_free_if_unused may free the current entry.
	list_for_each_entry_safe(rpool, tmp, &cg->rpools, cg_node) {
		for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
			pool_set_max(rpool, i, RDMACG_MAX);
		// A pool that still has charges stays; the uncharge that brings usage_sum to 0 frees it,
		// since no limit holds it any longer.
		pool_free_if_unused(rpool);
	}
	mutex_unlock(&rdmacg_mutex);
}

// Frees the state alone. Its pools have to be gone by then, as their cg_node links run through the
// list head inside it.
void rdma_cg_state_free(struct cgroup_subsys_state *css) { kfree(css_rdmacg(css)); }
