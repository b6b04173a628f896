/*
 * Redirect maps of XDP: device maps (kernel/bpf/devmap.cpp), whose entries
 * name a device and may carry a program of their own, and CPU maps
 * (kernel/bpf/cpumap.cpp), whose entries own a ring drained by a thread
 * that builds socket buffers. Frames wait in per-processor bulk queues
 * until the receive poll ends with xdp_do_flush.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/completion.h>
#include <zelvo/workqueue.h>

struct bpf_map;
struct bpf_map_ops;
struct bpf_prog;
struct net_device;
struct sk_buff;
struct xdp_frame;
struct bpf_dtab_netdev;
struct bpf_cpu_map_entry;
struct task_struct;

/* Frames a device bulk queue holds before it is sent. */
#define DEV_MAP_BULK_SIZE 16
/* Frames a CPU-map bulk queue holds before they move to the ring. */
#define CPU_MAP_BULK_SIZE 8
/* Largest ring of a CPU-map entry. */
#define CPU_MAP_QUEUE_MAX 16384u

/* Value records as user space writes and reads them (4 or 8 bytes). */
struct bpf_devmap_val {
	u32 ifindex;
	union {
		int fd;
		u32 id;
	} bpf_prog;
};
struct bpf_cpumap_val {
	u32 qsize;
	union {
		int fd;
		u32 id;
	} bpf_prog;
};
static_assert(sizeof(struct bpf_devmap_val) == 8 && sizeof(struct bpf_cpumap_val) == 8);

/* One processor's queue of frames for one device. */
struct xdp_dev_bulk_queue {
	struct xdp_frame *q[DEV_MAP_BULK_SIZE];
	struct list_head flush_node;
	struct net_device *dev;
	struct net_device *dev_rx;
	struct bpf_prog *xdp_prog;
	unsigned int count;
};

/* Next key of maps keyed by slot: the first for none or one out of range, -ENOENT after the last. */
int bpf_slot_map_get_next_key(struct bpf_map *map, void *key, void *next_key);

extern const struct bpf_map_ops dev_map_ops;
extern const struct bpf_map_ops dev_map_hash_ops;
extern const struct bpf_map_ops cpu_map_ops;

/* Native path: 0 once queued, or a negative error with the frame still the caller's. */
int dev_xdp_enqueue(struct net_device *dev, struct xdp_frame *xdpf, struct net_device *dev_rx);
int dev_map_enqueue(struct bpf_dtab_netdev *dst, struct xdp_frame *xdpf, struct net_device *dev_rx);
int dev_map_enqueue_multi(struct xdp_frame *xdpf, struct net_device *dev_rx, struct bpf_map *map, bool exclude_ingress);
/* Generic path: socket buffers. */
int dev_map_generic_redirect(struct bpf_dtab_netdev *dst, struct sk_buff *skb, struct bpf_prog *xdp_prog);
int dev_map_redirect_multi(struct net_device *dev, struct sk_buff *skb, struct bpf_prog *xdp_prog,
			   struct bpf_map *map, bool exclude_ingress);
void dev_map_flush(void);
/* This processor's queues with frames waiting (tests look at them). */
extern struct list_head dev_flush_list;

/* A CPU-map entry: its ring, the thread that drains it, its program. */
/*
 * One producer lock, one consumer: a slot holds an item or null, and the
 * consumer clears what it took in batches so that producers and consumer
 * do not keep touching the same slots.
 */
struct cpu_map_ring {
	void **queue;
	u32 size;
	u32 producer;
	spinlock_t producer_lock;
	u32 consumer_head;
	u32 consumer_tail;
	u32 batch;
};

/* One processor's frames for an entry, on their way to its ring. */
struct xdp_bulk_queue {
	void *q[CPU_MAP_BULK_SIZE];
	struct list_head flush_node;
	struct bpf_cpu_map_entry *obj;
	unsigned int count;
};

struct bpf_cpu_map_entry {
	u32 cpu;
	int map_id;
	struct xdp_bulk_queue *bulkq;
	struct cpu_map_ring *queue;
	struct task_struct *kthread;
	struct bpf_cpumap_val value;
	struct bpf_prog *prog;
	struct completion kthread_running;
	struct rcu_work free_work;
};

int cpu_map_enqueue(struct bpf_cpu_map_entry *rcpu, struct xdp_frame *xdpf, struct net_device *dev_rx);
int cpu_map_generic_redirect(struct bpf_cpu_map_entry *rcpu, struct sk_buff *skb);
void cpu_map_flush(void);
extern struct list_head cpu_map_flush_list;

/* Start-up (subsys level): the device notifier that gives devices their queues, and the flush lists. */
int dev_map_init(void);
int cpu_map_init(void);
