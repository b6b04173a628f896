// Program references and links. Programs have no descriptors yet: a
// descriptor names nothing, and a link's handle is its id.
#include <zelvo/bpf.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/filter.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>

void bpf_prog_inc(struct bpf_prog *prog) { atomic_inc(&prog->refcnt); }

static void bpf_prog_free_rcu(struct callback_head *head)
{
	bpf_prog_destroy(container_of(head, struct bpf_prog, rcu));
}

void bpf_prog_put(struct bpf_prog *prog)
{
	if (!prog)
		return;
	// Readers on the packet path may still hold it under RCU.
	if (atomic_dec_and_test(&prog->refcnt))
		call_rcu(&prog->rcu, bpf_prog_free_rcu);
}

struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, int type, bool attach_drv)
{
	(void)ufd, (void)type, (void)attach_drv;
	return (struct bpf_prog *)ERR_PTR(-EBADF);
}

static DEFINE_IDA(bpf_link_ids);

void bpf_link_init(struct bpf_link *link, int type, const struct bpf_link_ops *ops, struct bpf_prog *prog)
{
	atomic_set(&link->refcnt, 1);
	link->id = 0;
	link->type = type;
	link->ops = ops;
	link->prog = prog;
}

int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer)
{
	int id = ida_alloc_range(&bpf_link_ids, 1, 0x7fffffff, GFP_KERNEL);

	if (id < 0)
		return id;
	primer->link = link;
	primer->id = (u32)id;
	return 0;
}

int bpf_link_settle(struct bpf_link_primer *primer)
{
	primer->link->id = primer->id;
	return (int)primer->id;
}

static void bpf_link_free(struct bpf_link *link)
{
	if (link->prog) {
		link->ops->release(link);
		bpf_prog_put(link->prog);
		link->prog = nullptr;
	}
	if (link->id)
		ida_free(&bpf_link_ids, link->id);
	link->ops->dealloc(link);
}

void bpf_link_cleanup(struct bpf_link_primer *primer)
{
	// Never handed out: the program reference stays with the caller.
	primer->link->prog = nullptr;
	ida_free(&bpf_link_ids, primer->id);
	primer->link->ops->dealloc(primer->link);
}

void bpf_link_put(struct bpf_link *link)
{
	if (atomic_dec_and_test(&link->refcnt))
		bpf_link_free(link);
}
