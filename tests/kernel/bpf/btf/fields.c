/* A value with a lock and a list head whose elements embed a node and a count. */
typedef unsigned long long u64;

struct bpf_spin_lock {
	unsigned int val;
};
struct bpf_list_head {
	u64 a, b;
} __attribute__((aligned(8)));
struct bpf_list_node {
	u64 a, b, c;
} __attribute__((aligned(8)));
struct bpf_refcount {
	unsigned int refs;
};

struct elem {
	int key;
	struct bpf_refcount ref;
	struct bpf_list_node node;
};

struct value {
	struct bpf_spin_lock lock;
	struct bpf_list_head head __attribute__((btf_decl_tag("contains:elem:node")));
};

int entry(struct value *v, struct elem *e)
{
	return (int)v->lock.val + e->key;
}
