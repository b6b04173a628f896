/* An array value holding a spin lock ahead of a counter, and the prototypes
 * of a program that counts under the lock and sums through a loop callback. */
struct bpf_spin_lock {
	unsigned int val;
};

struct locked {
	struct bpf_spin_lock lock;
	int count;
};

__attribute__((noinline)) static long sum_step(unsigned int i, void *ctx)
{
	*(long *)ctx += i + 1;
	return 0;
}

int count_of(struct locked *v)
{
	return v->count;
}

int helpers_entry(void *ctx)
{
	return (int)sum_step(0, ctx);
}
