/*
 * Ordered program lists for fast-path hooks (kernel/bpf/mprog.cpp).
 * Readers walk the published entry under RCU; a writer builds the next
 * order in the other entry of the bundle, and its owner publishes it,
 * waits for readers and then commits.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct bpf_prog;
struct bpf_link;
union bpf_attr;

#define MAX_BPF_MPROG 64

/* Attach flags that place a program. */
#define BPF_F_REPLACE 0x4U
#define BPF_F_BEFORE 0x8U
#define BPF_F_AFTER 0x10U
#define BPF_F_ID 0x20U
#ifndef BPF_F_LINK
#define BPF_F_LINK 0x2000U
#endif

struct bpf_mprog_bundle;

/* Programs from slot 0 without gaps, ended by the first null slot (slot 63 always is). */
struct bpf_mprog_entry {
	struct bpf_prog *progs[MAX_BPF_MPROG];
	struct bpf_mprog_bundle *parent;
};

struct bpf_mprog_bundle {
	struct bpf_mprog_entry a;
	struct bpf_mprog_entry b;
	/* The link each program came from, by slot; shared by both entries. */
	struct bpf_link *links[MAX_BPF_MPROG];
	/* A removed program whose reference goes at the next commit, once readers are gone. */
	struct bpf_prog *ref;
	atomic64_t revision;
	u32 count;
};

/* A program and the link it came from; both null: no anchor. */
struct bpf_tuple {
	struct bpf_prog *prog;
	struct bpf_link *link;
};

static inline void bpf_mprog_bundle_init(struct bpf_mprog_bundle *bundle)
{
	__builtin_memset(bundle, 0, sizeof(*bundle));
	atomic64_set(&bundle->revision, 1);
	bundle->a.parent = bundle;
	bundle->b.parent = bundle;
}

static inline struct bpf_mprog_entry *bpf_mprog_peer(const struct bpf_mprog_entry *entry)
{
	struct bpf_mprog_bundle *bundle = entry->parent;
	return entry == &bundle->a ? &bundle->b : &bundle->a;
}

static inline u32 bpf_mprog_total(const struct bpf_mprog_entry *entry) { return entry->parent->count; }

static inline u64 bpf_mprog_revision(const struct bpf_mprog_entry *entry)
{
	return (u64)atomic64_read(&entry->parent->revision);
}

/* 0 with the entry to publish in *entry_new (the active one itself after a replace), or an error. */
[[nodiscard]] int bpf_mprog_attach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new,
				   struct bpf_prog *prog_new, struct bpf_link *link, struct bpf_prog *prog_old,
				   u32 flags, u32 id_or_fd, u64 revision);
[[nodiscard]] int bpf_mprog_detach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new,
				   struct bpf_prog *prog, struct bpf_link *link, u32 flags, u32 id_or_fd,
				   u64 revision);
/* The query command over entry (null: nothing attached yet). */
[[nodiscard]] int bpf_mprog_query(const union bpf_attr *attr, union bpf_attr __user *uattr,
				  struct bpf_mprog_entry *entry);
/* After publishing and a grace period: drops the parked program and counts the change. */
void bpf_mprog_commit(struct bpf_mprog_entry *entry);
/* Where an anchor sits: before gives its index - 1, after its index + 1; -ENOENT when absent. */
int bpf_mprog_pos_before(struct bpf_mprog_entry *entry, struct bpf_tuple *tuple);
int bpf_mprog_pos_after(struct bpf_mprog_entry *entry, struct bpf_tuple *tuple);
