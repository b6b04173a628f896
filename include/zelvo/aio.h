/*
 * Kernel asynchronous I/O (fs/aio.cpp): contexts made by io_setup, their
 * completion rings mapped into the caller, and the requests io_submit
 * starts. The ring, its events and the control blocks are user formats:
 * big-endian, with 32-bit user pointers in 64-bit fields.
 */
#pragma once
#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/completion.h>
#include <zelvo/byteorder.h>
#include <uapi/fs.h>
#include <stddef.h>

struct file;
struct page;
struct kiocb;
struct mm_struct;

#define AIO_RING_MAGIC 0xa10a10a1
#define AIO_RING_COMPAT_FEATURES 1
#define AIO_RING_INCOMPAT_FEATURES 0
#define AIO_RING_PAGES 8

/* The ring's header at the start of its first page. */
struct aio_ring {
	__be32 id;
	__be32 nr;
	__be32 head;
	__be32 tail;
	__be32 magic;
	__be32 compat_features;
	__be32 incompat_features;
	__be32 header_length;
};
static_assert(sizeof(struct aio_ring) == 32);
static_assert(offsetof(struct aio_ring, head) == 8 && offsetof(struct aio_ring, tail) == 12);
static_assert(offsetof(struct aio_ring, magic) == 16 && offsetof(struct aio_ring, header_length) == 28);

/* One completion as user space reads it. */
struct io_event {
	__be64 data;
	__be64 obj;
	__be64 res;
	__be64 res2;
};
static_assert(sizeof(struct io_event) == 32);
static_assert(offsetof(struct io_event, obj) == 8 && offsetof(struct io_event, res) == 16);
static_assert(offsetof(struct io_event, res2) == 24);

/* One request as user space hands it in. */
struct iocb {
	__be64 aio_data;
	__be32 aio_rw_flags;
	__be32 aio_key;
	__be16 aio_lio_opcode;
	__be16 aio_reqprio;
	__be32 aio_fildes;
	__be64 aio_buf;
	__be64 aio_nbytes;
	__be64 aio_offset;
	__be64 aio_reserved2;
	__be32 aio_flags;
	__be32 aio_resfd;
};
static_assert(sizeof(struct iocb) == 64);
static_assert(offsetof(struct iocb, aio_rw_flags) == 8 && offsetof(struct iocb, aio_key) == 12);
static_assert(offsetof(struct iocb, aio_lio_opcode) == 16 && offsetof(struct iocb, aio_reqprio) == 18);
static_assert(offsetof(struct iocb, aio_fildes) == 20 && offsetof(struct iocb, aio_buf) == 24);
static_assert(offsetof(struct iocb, aio_nbytes) == 32 && offsetof(struct iocb, aio_offset) == 40);
static_assert(offsetof(struct iocb, aio_reserved2) == 48 && offsetof(struct iocb, aio_flags) == 56);
static_assert(offsetof(struct iocb, aio_resfd) == 60);

enum {
	IOCB_CMD_PREAD = 0,
	IOCB_CMD_PWRITE = 1,
	IOCB_CMD_FSYNC = 2,
	IOCB_CMD_FDSYNC = 3,
	IOCB_CMD_POLL = 5,
	IOCB_CMD_PREADV = 7,
	IOCB_CMD_PWRITEV = 8,
};
/* aio_flags. */
#define IOCB_FLAG_RESFD 0x1
#define IOCB_FLAG_IOPRIO 0x2

/* Free request slots a processor holds between batches. */
struct kioctx_cpu {
	unsigned int reqs_available;
};

/* What io_destroy and exit_aio wait on: the contexts still draining. */
struct ctx_rq_wait {
	struct completion comp;
	atomic_t count;
};

struct kioctx {
	/* Lookups and the table entry; dying starts the teardown. */
	struct percpu_ref users;
	atomic_t dead;
	/* Requests in flight, plus one held while users lives. */
	struct percpu_ref reqs;
	/* The id user space knows: the ring's user address. */
	unsigned long user_id;
	struct kioctx_cpu *cpu;
	unsigned int req_batch;
	/* The events asked for, charged to aio-nr. */
	unsigned int max_reqs;
	/* The ring's capacity; the header's copy is only informative. */
	unsigned int nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	long nr_pages;
	struct rcu_work free_rwork;
	struct ctx_rq_wait *rq_wait;
	/* Free slots not held by a processor. */
	atomic_t reqs_available;
	/* Guards active_reqs. */
	spinlock_t ctx_lock;
	struct list_head active_reqs;
	/* Readers of the ring and page migration. */
	struct mutex ring_lock;
	struct wait_queue_head wait;
	/* Guards tail, completed_events and writes into the ring. */
	spinlock_t completion_lock;
	unsigned int tail;
	unsigned int completed_events;
	struct page *internal_pages[AIO_RING_PAGES];
	struct file *ring_file;
	unsigned int id;
};

/* A process's contexts, by the index their ring header carries. */
struct aio_context_table {
	struct callback_head rcu;
	unsigned int nr;
	struct kioctx *table[];
};

/* Sum of the events of all live contexts, and its ceiling ("aio-nr", "aio-max-nr"). */
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

/* The live context with this id, with a users reference; null when none. */
struct kioctx *aio_context_lookup(unsigned long ctx_id);
static inline void aio_context_put(struct kioctx *ctx) { percpu_ref_put(&ctx->users); }
/* Kills every context of a space being torn down and waits for their requests. */
void exit_aio(struct mm_struct *mm);
/* Lets a driver cancel an asynchronous read or write it queued. */
typedef int(kiocb_cancel_fn)(struct kiocb *);
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
/* Page migration of ring pages. */
struct address_space;
struct folio;
int aio_ring_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
/* Start-up (device level): the "aio" mount, the caches and the sysctls. */
int aio_start_up(void);
