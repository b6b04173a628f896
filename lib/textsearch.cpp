/*
 * The text search registry. Lookups walk it forward while it may change:
 * insertion at the tail and removal with the forward link kept mean a
 * walker never loses its way. One processor and no kernel preemption make
 * each operation run to completion, so no lock is taken.
 */
#include <zelvo/textsearch.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/list.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

static LIST_HEAD(textsearch_algorithms);

/* The contiguous buffer of textsearch_find_continuous, kept in the state's scratch area. */
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct textsearch_state *)0)->cb));

static struct textsearch_ops *lookup_ts_algo(const char *name)
{
	struct textsearch_ops *o;

	list_for_each_entry(o, &textsearch_algorithms, list) {
		if (!strcmp(name, o->name)) {
			if (!try_module_get(o->owner))
				return nullptr;
			return o;
		}
	}
	return nullptr;
}

int textsearch_register(struct textsearch_ops *ops)
{
	struct textsearch_ops *o;

	if (!ops->name || !ops->find || !ops->init || !ops->pattern_bytes || !ops->pattern_length)
		return -EINVAL;

	list_for_each_entry(o, &textsearch_algorithms, list)
		if (!strcmp(ops->name, o->name))
			return -EEXIST;

	list_add_tail_rcu(&ops->list, &textsearch_algorithms);
	return 0;
}

int textsearch_unregister(struct textsearch_ops *ops)
{
	struct textsearch_ops *o;

	list_for_each_entry(o, &textsearch_algorithms, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

static unsigned int linear_next_block(unsigned int consumed, const u8 **dst,
				      struct textsearch_config *conf,
				      struct textsearch_state *state)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;

	if (consumed < st->len) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(struct textsearch_config *conf,
					struct textsearch_state *state, const void *data,
					unsigned int len)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
	unsigned int ret;

	conf->next_block = linear_next_block;
	st->data = data;
	st->len = len;

	state->offset = 0;
	ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

/* The algorithm's module stays pinned until textsearch_destroy. */
struct textsearch_config *textsearch_prepare(const char *algo, const void *pattern,
					     unsigned int len, gfp_t gfp, int flags)
{
	struct textsearch_ops *ops;
	struct textsearch_config *conf;

	if (len == 0)
		return (struct textsearch_config *)ERR_PTR(-EINVAL);

	ops = lookup_ts_algo(algo);
	if (!ops && (flags & TEXTSEARCH_AUTOLOAD)) {
		__request_module(true, "ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return (struct textsearch_config *)ERR_PTR(-ENOENT);

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		module_put(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct textsearch_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}
