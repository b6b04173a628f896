// Queue and stack maps: values without keys in a fixed ring of slots,
// entering by push and leaving first in first out (queue) or last in
// first out (stack).
#include <zelvo/bpf.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

// Keeps fixed-size values in a circular array that the queue and stack maps share. A push writes
// at head and moves it forward; the queue takes from tail, the stack steps head back, and a peek
// does the same without moving the index. Equal indexes mean empty. The map's spinlock guards
// head, tail and the slots, so the empty and full tests are meaningful only while it is held.
#define QUEUE_STACK_CREATE_FLAG_MASK (BPF_F_NUMA_NODE | BPF_F_ACCESS_MASK)
// The largest value the general allocator could hold.
#define QUEUE_STACK_VALUE_MAX (8U << 20)

// head is the slot the next push will fill and tail holds the oldest value; both stay below size.
// The slots follow the struct in the same allocation.
struct queue_stack {
	struct bpf_map map;
	spinlock_t lock;
	u32 head, tail;
	// One slot more than max_entries: a full ring and an empty one differ.
	u32 size;
	alignas(8) char elements[];
};

static struct queue_stack *to_queue_stack(struct bpf_map *map) { return container_of(map, struct queue_stack, map); }

static bool queue_stack_map_is_empty(struct queue_stack *qs) { return qs->head == qs->tail; }

// Full means that advancing head would make it meet tail. With max_entries 3 there are 4 slots:
// after three pushes head is 3 and tail 0, 3 + 1 wraps to 0, and the map is full with one slot
// unused.
static bool queue_stack_map_is_full(struct queue_stack *qs)
{
	u32 head = qs->head + 1;

	if (unlikely(head >= qs->size))
		head = 0;
	return head == qs->tail;
}

static int queue_stack_map_alloc_check(union bpf_attr *attr)
{
	u32 flags = attr->map_flags;

	// There are no keys, so key_size must be 0. A map closed to programs for both reading and
	// writing is refused.
	if (attr->max_entries == 0 || attr->key_size != 0 || attr->value_size == 0 ||
	    (flags & ~QUEUE_STACK_CREATE_FLAG_MASK) ||
	    (flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) == (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	if (attr->value_size > QUEUE_STACK_VALUE_MAX)
		return -E2BIG;
	return 0;
}

static struct bpf_map *queue_stack_map_alloc(union bpf_attr *attr)
{
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)(u32)attr->numa_node : -1;
	struct queue_stack *qs;
	u64 size, queue_size;

	// Widened to u64 before the addition and the multiplication, so that neither wraps for large
	// maps.
	size = (u64)attr->max_entries + 1;
	queue_size = sizeof(*qs) + size * attr->value_size;
	qs = (struct queue_stack *)bpf_map_area_alloc(queue_size, numa_node);
	if (!qs)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&qs->map, attr);
	qs->size = (u32)size;
	spin_lock_init(&qs->lock);
	return &qs->map;
}

static void queue_stack_map_free(struct bpf_map *map) { bpf_map_area_free(to_queue_stack(map)); }

static long __queue_map_get(struct bpf_map *map, void *value, bool delete_elem)
{
	struct queue_stack *qs = to_queue_stack(map);
	unsigned long flags;
	long err = 0;

	// Interrupts stay off for the whole copy: programs run from them too.
	spin_lock_irqsave(&qs->lock, flags);
	if (queue_stack_map_is_empty(qs)) {
		// An empty map still fills the caller's buffer, so it never keeps stale bytes after
		// -ENOENT.
		memset(value, 0, qs->map.value_size);
		err = -ENOENT;
		goto out;
	}
	memcpy(value, &qs->elements[(u64)qs->tail * qs->map.value_size], qs->map.value_size);
	if (delete_elem) {
		// Popping only moves tail; the old bytes stay until a push overwrites the slot.
		if (unlikely(++qs->tail >= qs->size))
			qs->tail = 0;
	}
out:
	spin_unlock_irqrestore(&qs->lock, flags);
	return err;
}

// Reads the newest value, in the slot just before head. A pop makes that slot the next one to be
// written.
static long __stack_map_get(struct bpf_map *map, void *value, bool delete_elem)
{
	struct queue_stack *qs = to_queue_stack(map);
	unsigned long flags;
	long err = 0;
	u32 index;

	spin_lock_irqsave(&qs->lock, flags);
	if (queue_stack_map_is_empty(qs)) {
		memset(value, 0, qs->map.value_size);
		err = -ENOENT;
		goto out;
	}
	// When head is 0 the subtraction wraps to 4294967295, which the test below catches: with 4
	// slots the index becomes 3.
	index = qs->head - 1;
	if (unlikely(index >= qs->size))
		index = qs->size - 1;
	memcpy(value, &qs->elements[(u64)index * qs->map.value_size], qs->map.value_size);
	if (delete_elem)
		qs->head = index;
out:
	spin_unlock_irqrestore(&qs->lock, flags);
	return err;
}

static long queue_map_peek_elem(struct bpf_map *map, void *value) { return __queue_map_get(map, value, false); }
static long stack_map_peek_elem(struct bpf_map *map, void *value) { return __stack_map_get(map, value, false); }
static long queue_map_pop_elem(struct bpf_map *map, void *value) { return __queue_map_get(map, value, true); }
static long stack_map_pop_elem(struct bpf_map *map, void *value) { return __stack_map_get(map, value, true); }

static long queue_stack_map_push_elem(struct bpf_map *map, void *value, u64 flags)
{
	struct queue_stack *qs = to_queue_stack(map);
	bool replace = flags & BPF_EXIST;
	unsigned long irq_flags;
	long err = 0;

	// 0 fails when full, 2 drops the oldest value; nothing else is meant.
	if (flags & BPF_NOEXIST || flags > BPF_EXIST)
		return -EINVAL;
	spin_lock_irqsave(&qs->lock, irq_flags);
	if (queue_stack_map_is_full(qs)) {
		if (!replace) {
			err = -E2BIG;
			goto out;
		}
		// Giving up the oldest value makes room for the new one. In a stack this is the bottom
		// entry, so the order of the rest is unchanged.
		if (unlikely(++qs->tail >= qs->size))
			qs->tail = 0;
	}
	// The value is copied before head moves past its slot, and the lock hides both steps from
	// readers.
	memcpy(&qs->elements[(u64)qs->head * qs->map.value_size], value, qs->map.value_size);
	if (unlikely(++qs->head >= qs->size))
		qs->head = 0;
out:
	spin_unlock_irqrestore(&qs->lock, irq_flags);
	return err;
}

// Keyed operations have no meaning here: a lookup finds nothing and the others fail with -EINVAL.
static void *queue_stack_map_lookup_elem(struct bpf_map *, void *) { return nullptr; }
static long queue_stack_map_update_elem(struct bpf_map *, void *, void *, u64) { return -EINVAL; }
static long queue_stack_map_delete_elem(struct bpf_map *, void *) { return -EINVAL; }
static int queue_stack_map_get_next_key(struct bpf_map *, void *, void *) { return -EINVAL; }

static u64 queue_stack_map_mem_usage(const struct bpf_map *map)
{
	// Must follow the size computed in queue_stack_map_alloc, including the spare slot.
	return sizeof(struct queue_stack) + ((u64)map->max_entries + 1) * map->value_size;
}

const struct bpf_map_ops queue_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = queue_map_pop_elem,
	.map_peek_elem = queue_map_peek_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = queue_stack_map_mem_usage,
};

// Differs from queue_map_ops only in pop and peek; a change to any other entry usually belongs in
// both tables.
const struct bpf_map_ops stack_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = stack_map_pop_elem,
	.map_peek_elem = stack_map_peek_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = queue_stack_map_mem_usage,
};
