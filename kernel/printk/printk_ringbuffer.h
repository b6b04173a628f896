/*
 * The log ring: records of metadata (`log_info`) and text, addressed by a
 * 64-bit sequence number. Writers reserve, fill and commit a record without
 * taking a lock; readers see finalized records only and detect records
 * recycled while they read them. When the ring is full the oldest records
 * are recycled; a writer never waits for a reader.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/printk.h>

/* Record flags. */
#define LOG_NEWLINE 2
#define LOG_CONT 8

struct log_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;
	struct log_dev_info dev_info;
};
static_assert(sizeof(struct log_info) == 88);
static_assert(offsetof(struct log_info, text_len) == 16);
static_assert(offsetof(struct log_info, caller_id) == 20);
static_assert(offsetof(struct log_info, dev_info) == 24);

/* Caller ids of records written outside task context. */
#define LOG_CALLER_CPU 0x80000000u

/* Descriptor states (bits 31..30 of the state word; bits 29..0 hold the id). */
enum log_desc_state {
	desc_reserved = 0,
	desc_committed = 1,
	desc_finalized = 2,
	desc_reusable = 3,
};

struct log_desc {
	atomic_t state_var;
	u32 text_begin;
	u32 text_next;
};
static_assert(sizeof(struct log_desc) == 12);

struct log_ring {
	u32 desc_count_bits;
	struct log_desc *descs;
	struct log_info *infos;
	atomic_t head_id;
	atomic_t tail_id;
	atomic_t last_finalized_id;
	u32 text_size_bits;
	char *text;
	atomic_t text_head;
	atomic_t text_tail;
	atomic_t fail;
};

struct log_record {
	struct log_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

struct log_reservation {
	struct log_ring *ring;
	unsigned long irqflags;
	u32 id;
	u32 text_space;
};

void log_ring_init(struct log_ring *ring, char *text, unsigned int text_size_bits, struct log_desc *descs,
		   unsigned int desc_count_bits, struct log_info *infos);
[[nodiscard]] bool log_ring_reserve(struct log_reservation *e, struct log_ring *ring, struct log_record *r);
[[nodiscard]] bool log_ring_reserve_in_last(struct log_reservation *e, struct log_ring *ring, struct log_record *r,
					    u32 caller_id, unsigned int max_size);
void log_ring_commit(struct log_reservation *e);
void log_ring_final_commit(struct log_reservation *e);
unsigned int log_ring_record_text_space(struct log_reservation *e);
bool log_ring_read_valid(struct log_ring *ring, u64 seq, struct log_record *r);
bool log_ring_read_valid_info(struct log_ring *ring, u64 seq, struct log_info *info, unsigned int *line_count);
u64 log_ring_first_valid_seq(struct log_ring *ring);
u64 log_ring_next_seq(struct log_ring *ring);

/* Reservations that failed for want of a descriptor. */
static inline unsigned int log_ring_failed_count(struct log_ring *ring) { return (unsigned int)ring->fail.counter; }

/* The ring printk writes to; printk_ring_setup readies the static ring before first use. */
extern struct log_ring *printk_ring;
void printk_ring_setup(void);
