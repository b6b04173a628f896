/* Types of every kind a compiler emits for a program without globals. */
typedef unsigned int u32;
typedef unsigned long long u64;

enum colour { RED, GREEN = 5, BLUE = -1 };
/* BIG is 1 << 32, which no 32-bit enumerator can hold, so this enum takes 64 bits. */
enum wide { SMALL = 1, BIG = 0x100000000ULL };

struct bits {
	/* 3 + 13 + 4 bits share the first 32-bit word. */
	u32 a : 3;
	u32 b : 13;
	enum colour c : 4;
	u64 d;
};

union either {
	int i;
	float f;
	char bytes[8];
};

/* Declared ahead because list and node point at each other, a cycle of types. */
struct node;
struct list {
	struct node *first;
	const volatile u32 count;
	double weights[2][3];
	union either e;
	struct bits bits[0];
};

struct node {
	struct node *next;
	struct list *owner;
	int (*cb)(struct node *, ...);
} __attribute__((btf_decl_tag("linked")));

static int helper(struct node *n __attribute__((btf_decl_tag("arg"))), enum wide w)
{
	return n ? (int)w : 0;
}

int entry(struct list *l, union either *e, struct bits *b, int __attribute__((btf_type_tag("user"))) *u)
{
	return *u + helper(l->first, BIG) + e->i + b->a + (int)l->count;
}
