// Maps of maps: the template an outer map keeps of its example inner map,
// the equality every stored map must meet, and the descriptor operations
// that turn a map descriptor into a held inner map and back.
#include <zelvo/bpf.h>
#include <zelvo/btf.h>
#include <zelvo/file.h>
#include <zelvo/slab.h>
#include <zelvo/atomic.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

struct bpf_map *bpf_map_meta_alloc(int inner_map_ufd)
{
	struct bpf_map *inner_map, *inner_map_meta;
	bool is_array;
	u32 size;

	struct fd f = fdget((unsigned int)inner_map_ufd);
	inner_map = __bpf_map_get(fd_file(f));
	if (IS_ERR(inner_map))
		goto put;

	// Maps of maps do not nest: the verifier checks one level of templates.
	if (inner_map->inner_map_meta) {
		inner_map = (struct bpf_map *)ERR_PTR(-EINVAL);
		goto put;
	}
	if (!inner_map->ops->map_meta_equal) {
		inner_map = (struct bpf_map *)ERR_PTR(-ENOTSUPP);
		goto put;
	}

	// An array template keeps the array's sizing too, for inline lookups.
	is_array = inner_map->map_type == BPF_MAP_TYPE_ARRAY;
	size = is_array ? sizeof(struct bpf_array) : sizeof(struct bpf_map);
	inner_map_meta = (struct bpf_map *)kzalloc(size, GFP_USER);
	if (!inner_map_meta) {
		inner_map = (struct bpf_map *)ERR_PTR(-ENOMEM);
		goto put;
	}

	inner_map_meta->map_type = inner_map->map_type;
	inner_map_meta->key_size = inner_map->key_size;
	inner_map_meta->value_size = inner_map->value_size;
	inner_map_meta->map_flags = inner_map->map_flags;
	inner_map_meta->max_entries = inner_map->max_entries;
	inner_map_meta->record = btf_record_dup(inner_map->record);
	if (IS_ERR(inner_map_meta->record)) {
		struct btf_record *err = inner_map_meta->record;
		kfree(inner_map_meta);
		inner_map = (struct bpf_map *)err;
		goto put;
	}
	inner_map_meta->ops = inner_map->ops;
	if (is_array) {
		struct bpf_array *meta_array = container_of(inner_map_meta, struct bpf_array, map);
		struct bpf_array *array = container_of(inner_map, struct bpf_array, map);

		inner_map_meta->spec_bypass = inner_map->spec_bypass;
		meta_array->elem_size = array->elem_size;
		meta_array->index_mask = array->index_mask;
	}
	inner_map = inner_map_meta;
put:
	fdput(f);
	return inner_map;
}

void bpf_map_meta_free(struct bpf_map *map_meta)
{
	bpf_map_free_record(map_meta);
	kfree(map_meta);
}

bool bpf_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1)
{
	return meta0->map_type == meta1->map_type && meta0->key_size == meta1->key_size &&
	       meta0->value_size == meta1->value_size && meta0->map_flags == meta1->map_flags &&
	       btf_record_equal(meta0->record, meta1->record);
}

void *bpf_map_fd_get_ptr(struct bpf_map *map, struct file *, int ufd)
{
	struct bpf_map *inner_map, *inner_map_meta = map->inner_map_meta;

	struct fd f = fdget((unsigned int)ufd);
	inner_map = __bpf_map_get(fd_file(f));
	if (IS_ERR(inner_map))
		goto put;
	if (inner_map_meta->ops->map_meta_equal(inner_map_meta, inner_map))
		bpf_map_inc(inner_map);
	else
		inner_map = (struct bpf_map *)ERR_PTR(-EINVAL);
put:
	fdput(f);
	return inner_map;
}

void bpf_map_fd_put_ptr(struct bpf_map *map, void *ptr, bool need_defer)
{
	struct bpf_map *inner_map = (struct bpf_map *)ptr;

	// Programs that looked the inner map up may still be running: its
	// release waits for them, sleepable ones for a tasks-trace grace period.
	if (need_defer) {
		if (atomic64_read(&map->sleepable_refcnt))
			WRITE_ONCE(inner_map->free_after_tasks_trace_gp, 1);
		else
			WRITE_ONCE(inner_map->free_after_rcu_gp, 1);
	}
	bpf_map_put(inner_map);
}

u32 bpf_map_fd_sys_lookup_elem(void *ptr) { return ((struct bpf_map *)ptr)->id; }
