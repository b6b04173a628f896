// Descriptor passing: files attached to AF_UNIX buffers, the per-user and
// global counts of files in flight, and the collector of sockets that only
// unreachable in-flight buffers keep alive. Passed AF_UNIX sockets form a
// graph (a vertex per socket in flight, an edge per passed copy towards
// the receiving socket); a run searches its strongly connected components
// and frees the queues of those no descriptor outside the graph can reach.
#include <net/af_unix.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/net.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/user.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/workqueue.h>

struct unix_sock *unix_get_socket(struct file *filp)
{
	struct inode *inode = file_inode(filp);

	// A path-only file grants nothing over the socket it names.
	if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FMODE_PATH))
		return nullptr;
	struct socket *sock = inode_socket(inode);
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	if (sock->sk && ops && ops->family == AF_UNIX)
		return static_cast<struct unix_sock *>(sock->sk);
	return nullptr;
}

/* ---- The graph ------------------------------------------------------------------------ */

unsigned int unix_tot_inflight;
static bool unix_gc_in_progress;
static bool unix_graph_maybe_cyclic;
static bool unix_graph_grouped;
static LIST_HEAD(unix_unvisited_vertices);
static LIST_HEAD(unix_visited_vertices);
// The two marks swap after every full walk, so no vertex needs resetting.
static unsigned long unix_vertex_unvisited_index = 0;
static unsigned long unix_vertex_grouped_index = 1;
static DEFINE_SPINLOCK(unix_gc_lock);

/* An embryo's queue is reachable through its listener until accept. */
static struct unix_vertex *unix_edge_successor(struct unix_edge *edge)
{
	struct sock *listener = edge->successor->listener;

	if (listener)
		return unix_sk(listener)->vertex;
	return edge->successor->vertex;
}

static void unix_update_graph(struct unix_vertex *vertex)
{
	// An edge towards a receiver that is not in flight cannot close a cycle.
	if (!vertex)
		return;
	unix_graph_maybe_cyclic = true;
	unix_graph_grouped = false;
}

static void unix_add_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;

	if (!vertex) {
		vertex = list_first_entry(&fpl->vertices, struct unix_vertex, entry);
		vertex->index = unix_vertex_unvisited_index;
		vertex->scc_index = 0;
		vertex->out_degree = 0;
		INIT_LIST_HEAD(&vertex->edges);
		INIT_LIST_HEAD(&vertex->scc_entry);
		list_move_tail(&vertex->entry, &unix_unvisited_vertices);
		edge->predecessor->vertex = vertex;
	}
	vertex->out_degree++;
	list_add_tail(&edge->vertex_entry, &vertex->edges);
	unix_update_graph(unix_edge_successor(edge));
}

static void unix_del_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;

	// A dead list's receivers are being collected with it: their graph no longer matters.
	if (!fpl->dead)
		unix_update_graph(unix_edge_successor(edge));
	list_del(&edge->vertex_entry);
	vertex->out_degree--;
	if (!vertex->out_degree) {
		edge->predecessor->vertex = nullptr;
		list_move_tail(&vertex->entry, &fpl->vertices);
	}
}

static void unix_free_vertices(struct scm_fp_list *fpl)
{
	struct unix_vertex *vertex, *next;

	list_for_each_entry_safe(vertex, next, &fpl->vertices, entry) {
		list_del(&vertex->entry);
		kfree(vertex);
	}
}

void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver)
{
	int i = 0, j = 0;

	spin_lock(&unix_gc_lock);
	if (fpl->count_unix) {
		do {
			struct unix_sock *inflight = unix_get_socket(fpl->fp[j++]);
			if (!inflight)
				continue;
			struct unix_edge *edge = fpl->edges + i++;
			edge->predecessor = inflight;
			edge->successor = receiver;
			unix_add_edge(fpl, edge);
		} while (i < fpl->count_unix);
		receiver->scm_stat.nr_unix_fds += (unsigned long)fpl->count_unix;
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight + (unsigned int)fpl->count_unix);
	}
	WRITE_ONCE(fpl->user->unix_inflight, fpl->user->unix_inflight + (unsigned long)fpl->count);
	spin_unlock(&unix_gc_lock);
	fpl->inflight = true;
	unix_free_vertices(fpl);
}

void unix_del_edges(struct scm_fp_list *fpl)
{
	spin_lock(&unix_gc_lock);
	if (fpl->count_unix) {
		for (int i = 0; i < fpl->count_unix; i++)
			unix_del_edge(fpl, fpl->edges + i);
		if (!fpl->dead) {
			struct unix_sock *receiver = fpl->edges[0].successor;
			receiver->scm_stat.nr_unix_fds -= (unsigned long)fpl->count_unix;
		}
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight - (unsigned int)fpl->count_unix);
	}
	WRITE_ONCE(fpl->user->unix_inflight, fpl->user->unix_inflight - (unsigned long)fpl->count);
	spin_unlock(&unix_gc_lock);
	fpl->inflight = false;
}

void unix_update_edges(struct unix_sock *receiver)
{
	// Sockets queued to the embryo were reached through its listener; from now on through itself.
	if (!receiver->scm_stat.nr_unix_fds) {
		WRITE_ONCE(receiver->listener, nullptr);
		return;
	}
	spin_lock(&unix_gc_lock);
	unix_update_graph(unix_sk(receiver->listener)->vertex);
	WRITE_ONCE(receiver->listener, nullptr);
	spin_unlock(&unix_gc_lock);
}

int unix_prepare_fpl(struct scm_fp_list *fpl)
{
	if (!fpl->count_unix)
		return 0;
	// Everything the graph needs is allocated here, before any lock.
	for (int i = 0; i < fpl->count_unix; i++) {
		auto *vertex = (struct unix_vertex *)kmalloc(sizeof(struct unix_vertex), GFP_KERNEL);
		if (!vertex)
			goto err;
		list_add(&vertex->entry, &fpl->vertices);
	}
	fpl->edges = (struct unix_edge *)kvmalloc_array((size_t)fpl->count_unix, sizeof(struct unix_edge),
							GFP_KERNEL_ACCOUNT);
	if (!fpl->edges)
		goto err;
	return 0;
err:
	unix_free_vertices(fpl);
	return -ENOMEM;
}

void unix_destroy_fpl(struct scm_fp_list *fpl)
{
	if (fpl->inflight)
		unix_del_edges(fpl);
	kvfree(fpl->edges);
	fpl->edges = nullptr;
	unix_free_vertices(fpl);
}

/* ---- Passing files -------------------------------------------------------------------- */

static bool too_many_unix_fds(void)
{
	struct user_struct *user = current_user();

	if (READ_ONCE(user->unix_inflight) > rlimit(RLIMIT_NOFILE))
		return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
	return false;
}

int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	if (too_many_unix_fds())
		return -ETOOMANYREFS;
	// New references: the files stay alive apart from the sender.
	UNIXCB(skb)->fp = scm_fp_dup(scm->fp);
	if (!UNIXCB(skb)->fp)
		return -ENOMEM;
	if (unix_prepare_fpl(UNIXCB(skb)->fp))
		return -ENOMEM;
	return 0;
}

void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = UNIXCB(skb)->fp;
	UNIXCB(skb)->fp = nullptr;
	unix_destroy_fpl(scm->fp);
}

void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb) { scm->fp = scm_fp_dup(UNIXCB(skb)->fp); }

void unix_destruct_scm(struct sk_buff *skb)
{
	struct scm_cookie scm = {};

	scm.pid = UNIXCB(skb)->pid;
	UNIXCB(skb)->pid = nullptr;
	if (UNIXCB(skb)->fp)
		unix_detach_fds(&scm, skb);
	scm_destroy(&scm);
	sock_wfree(skb);
}

/* ---- The collector ----------------------------------------------------------------------- */

/* No descriptor outside in-flight buffers refers to the socket, and all it reaches is in its component. */
static bool unix_vertex_dead(struct unix_vertex *vertex)
{
	struct unix_edge *edge;

	list_for_each_entry(edge, &vertex->edges, vertex_entry) {
		struct unix_vertex *next = unix_edge_successor(edge);
		// A receiver not in flight can still take the file.
		if (!next || next->scc_index != vertex->scc_index)
			return false;
	}
	edge = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
	struct file *file = edge->predecessor->sk_socket->file;
	return (unsigned long)atomic_long_read(&file->f_count) == vertex->out_degree;
}

static bool unix_scc_cyclic(struct list_head *scc)
{
	if (!list_is_singular(scc))
		return true;
	struct unix_vertex *vertex = list_first_entry(scc, struct unix_vertex, scc_entry);
	struct unix_edge *edge;
	list_for_each_entry(edge, &vertex->edges, vertex_entry)
		if (unix_edge_successor(edge) == vertex)
			return true;
	return false;
}

static void unix_queue_splice_init(struct sk_buff_head *from, struct sk_buff_head *to)
{
	while (struct sk_buff *skb = skb_dequeue_tail(from))
		skb_queue_head(to, skb);
}

static void unix_collect_skb(struct list_head *scc, struct sk_buff_head *hitlist)
{
	struct unix_vertex *vertex;

	list_for_each_entry_reverse(vertex, scc, scc_entry) {
		struct unix_edge *edge = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
		struct unix_sock *u = edge->predecessor;
		struct sk_buff_head *queue = &u->sk_receive_queue;

		if (u->skc_state == SK_ST_LISTEN) {
			// The listener holds its embryos' queues.
			for (struct sk_buff *skb = queue->next; skb != (struct sk_buff *)queue; skb = skb->next)
				unix_queue_splice_init(&skb->sk->sk_receive_queue, hitlist);
		} else {
			// Its pending out-of-band byte goes with the queue.
			WRITE_ONCE(u->oob_skb, nullptr);
			unix_queue_splice_init(queue, hitlist);
		}
	}
}

/* A finished component: off the stack, judged, and left linked as a ring for the fast walk. */
static void unix_finish_scc(struct list_head *scc, unsigned long scc_index, struct sk_buff_head *hitlist)
{
	struct unix_vertex *v;
	bool scc_dead = true;

	list_for_each_entry_reverse(v, scc, scc_entry) {
		list_move_tail(&v->entry, &unix_visited_vertices);
		v->index = unix_vertex_grouped_index;
		v->scc_index = scc_index;
	}
	list_for_each_entry_reverse(v, scc, scc_entry)
		if (scc_dead)
			scc_dead = unix_vertex_dead(v);
	if (scc_dead)
		unix_collect_skb(scc, hitlist);
	else if (!unix_graph_maybe_cyclic)
		unix_graph_maybe_cyclic = unix_scc_cyclic(scc);
	list_del(scc);
}

/* Tarjan's search from one vertex, without recursion: the edge stack leads back to each predecessor. */
static void unix_walk_from(struct unix_vertex *vertex, unsigned long *last_index, struct sk_buff_head *hitlist)
{
	LIST_HEAD(vertex_stack);
	LIST_HEAD(edge_stack);
	struct unix_vertex *next;
	struct unix_edge *edge;

next_vertex:
	vertex->index = *last_index;
	vertex->scc_index = *last_index;
	(*last_index)++;
	list_add(&vertex->scc_entry, &vertex_stack);

	list_for_each_entry(edge, &vertex->edges, vertex_entry) {
		next = unix_edge_successor(edge);
		if (!next)
			continue;
		if (next->index == unix_vertex_unvisited_index) {
			list_add(&edge->stack_entry, &edge_stack);
			vertex = next;
			goto next_vertex;
prev_vertex:
			edge = list_first_entry(&edge_stack, struct unix_edge, stack_entry);
			list_del_init(&edge->stack_entry);
			next = vertex;
			vertex = edge->predecessor->vertex;
			vertex->scc_index = min(vertex->scc_index, next->scc_index);
		} else if (next->index != unix_vertex_grouped_index) {
			// On the stack: part of the component being built.
			vertex->scc_index = min(vertex->scc_index, next->scc_index);
		}
	}

	if (vertex->index == vertex->scc_index) {
		LIST_HEAD(scc);
		__list_cut_position(&scc, &vertex_stack, &vertex->scc_entry);
		unix_finish_scc(&scc, vertex->index, hitlist);
	}
	if (!list_empty(&edge_stack))
		goto prev_vertex;
}

static void unix_walk_scc(struct sk_buff_head *hitlist)
{
	unsigned long last_index = 2;

	unix_graph_maybe_cyclic = false;
	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex = list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		unix_walk_from(vertex, &last_index, hitlist);
	}
	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
	unsigned long t = unix_vertex_unvisited_index;
	unix_vertex_unvisited_index = unix_vertex_grouped_index;
	unix_vertex_grouped_index = t;
	unix_graph_grouped = true;
}

/* The components are unchanged: judge each ring again without a search. */
static void unix_walk_scc_fast(struct sk_buff_head *hitlist)
{
	unix_graph_maybe_cyclic = false;
	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex = list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		struct list_head scc;
		bool scc_dead = true;
		struct unix_vertex *v;

		list_add(&scc, &vertex->scc_entry);
		list_for_each_entry_reverse(v, &scc, scc_entry) {
			list_move_tail(&v->entry, &unix_visited_vertices);
			if (scc_dead)
				scc_dead = unix_vertex_dead(v);
		}
		if (scc_dead)
			unix_collect_skb(&scc, hitlist);
		else if (!unix_graph_maybe_cyclic)
			unix_graph_maybe_cyclic = unix_scc_cyclic(&scc);
		list_del(&scc);
	}
	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
}

static void unix_gc_work_fn(struct work_struct *work)
{
	struct sk_buff_head hitlist;

	(void)work;
	skb_queue_head_init(&hitlist);
	spin_lock(&unix_gc_lock);
	if (!unix_graph_maybe_cyclic) {
		spin_unlock(&unix_gc_lock);
		goto skip_gc;
	}
	if (unix_graph_grouped)
		unix_walk_scc_fast(&hitlist);
	else
		unix_walk_scc(&hitlist);
	spin_unlock(&unix_gc_lock);

	// Freeing these must not touch the graph of receivers that live on.
	for (struct sk_buff *skb = hitlist.next; skb != (struct sk_buff *)&hitlist; skb = skb->next)
		if (UNIXCB(skb)->fp)
			UNIXCB(skb)->fp->dead = true;
	skb_queue_purge_reason(&hitlist, DROP_REASON_QUEUE_PURGE);
skip_gc:
	WRITE_ONCE(unix_gc_in_progress, false);
}

DECLARE_WORK(unix_gc_work, unix_gc_work_fn);

void unix_gc(void)
{
	WRITE_ONCE(unix_gc_in_progress, true);
	queue_work(system_unbound_wq, &unix_gc_work);
}

#define UNIX_INFLIGHT_TRIGGER_GC 16000
#define UNIX_INFLIGHT_SANE_USER (SCM_MAX_FD * 8)

void wait_for_unix_gc(struct scm_fp_list *fpl)
{
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(unix_gc_in_progress))
		unix_gc();
	// A user passing sockets by the thousand waits for the run that may free them.
	if (!fpl || !fpl->count_unix || READ_ONCE(fpl->user->unix_inflight) < UNIX_INFLIGHT_SANE_USER)
		return;
	if (READ_ONCE(unix_gc_in_progress))
		flush_work(&unix_gc_work);
}
