// Program references and links. Programs have no descriptors yet: a
// descriptor names nothing, and a link's handle is its id.
#include <zelvo/bpf.h>
#include <zelvo/mm.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched/user.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/filter.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>

void bpf_prog_add(struct bpf_prog *prog, int i) { atomic64_add(i, &prog->aux->refcnt); }

void bpf_prog_inc(struct bpf_prog *prog) { atomic64_inc(&prog->aux->refcnt); }

void bpf_prog_sub(struct bpf_prog *prog, int i)
{
	// Only undoes an earlier add: the count never reaches zero here.
	WARN_ON(atomic64_sub_return(i, &prog->aux->refcnt) == 0);
}

struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog)
{
	if (atomic64_fetch_add_unless(&prog->aux->refcnt, 1, 0) == 0)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return prog;
}

static void bpf_prog_put_rcu(struct callback_head *rcu)
{
	struct bpf_prog_aux *aux = container_of(rcu, struct bpf_prog_aux, rcu);

	kvfree(aux->func_info);
	aux->func_info = nullptr;
	free_uid(aux->user);
	aux->user = nullptr;
	bpf_prog_free(aux->prog);
}

static void bpf_prog_release_noref(struct bpf_prog *prog)
{
	struct bpf_prog_aux *aux = prog->aux;

	// No id table yet: an id is only the loader's mark, cleared all the same.
	aux->id = 0;
	bpf_prog_kallsyms_del_all(prog);
	kvfree(aux->jited_linfo);
	aux->jited_linfo = nullptr;
	kvfree(aux->linfo);
	aux->linfo = nullptr;
	kfree(aux->kfunc_tab);
	aux->kfunc_tab = nullptr;
	// Sleepable programs may still run in tasks-trace read sections.
	if (aux->sleepable)
		call_rcu_tasks_trace(&aux->rcu, bpf_prog_put_rcu);
	else
		call_rcu(&aux->rcu, bpf_prog_put_rcu);
}

static void bpf_prog_put_deferred(struct work_struct *work)
{
	bpf_prog_release_noref(container_of(work, struct bpf_prog_aux, work)->prog);
}

void bpf_prog_put(struct bpf_prog *prog)
{
	if (!prog)
		return;
	struct bpf_prog_aux *aux = prog->aux;

	if (!atomic64_dec_and_test(&aux->refcnt))
		return;
	// The release takes sleeping locks and frees memory: not from hard interrupts.
	if (in_hardirq() || irqs_disabled()) {
		INIT_WORK(&aux->work, bpf_prog_put_deferred);
		schedule_work(&aux->work);
	} else {
		bpf_prog_release_noref(prog);
	}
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

void bpf_free_used_maps(struct bpf_prog_aux *aux)
{
	kfree(aux->used_maps);
	aux->used_maps = nullptr;
	aux->used_map_cnt = 0;
}
