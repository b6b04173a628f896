/*
 * The multi-generation LRU (mm/lru_gen.cpp): generation lists per LRU
 * vector, folio placement, aging and eviction under refault feedback,
 * look-around from the reverse map, the address-space lists, and the
 * control files. The switch and the list hooks are in <zelvo/swap.h>.
 */
#pragma once

#include <zelvo/mmzone.h>
#include <zelvo/swap.h>

struct mm_struct;
struct folio_pte_walk_state;

/* Capability bits of the "enabled" file: the mode, page-table walks, non-leaf accessed bits. */
#define LRU_GEN_CORE 0
#define LRU_GEN_MM_WALK 1
#define LRU_GEN_NONLEAF_YOUNG 2
#define LRU_GEN_NR_CAPS 3

/* The minimum age kswapd leaves alone (0: none). */
extern unsigned long min_ttl_jiffies;
/* The capability bits as "enabled" reads and writes them. */
unsigned int lru_gen_caps_read(void);
void lru_gen_caps_write(unsigned int caps);

/* The slot a folio's flags name (-1: on no generation list), and its type (0 anon, 1 file). */
static inline int folio_lru_gen(const struct folio *folio)
{
	return (int)((__atomic_load_n(&folio->page.flags, __ATOMIC_RELAXED) & LRU_GEN_MASK) >> LRU_GEN_SHIFT) - 1;
}
static inline int folio_lru_type(const struct folio *folio) { return folio_is_file_lru(folio) ? 1 : 0; }
/* Accesses through file descriptors plus the workingset flag: 0..4. */
int folio_lru_refs(const struct folio *folio);
/* The tier of a reference count: 0, 1, 2 for 2-3, 3 for 4. */
static inline int lru_tier_from_refs(int refs) { return refs ? 32 - __builtin_clz((unsigned int)refs) : 0; }

/* Generations, placement and aging. */
void lru_gen_setup_lruvec(struct lruvec *lruvec);
void lru_gen_account_size(struct lruvec *lruvec, struct folio *folio, int old_gen, int new_gen);
int lru_gen_age_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
void lru_gen_advance_max_seq(struct lruvec *lruvec, bool can_swap);
bool lru_gen_try_age(struct lruvec *lruvec, bool can_swap);
bool lru_gen_trim_oldest(struct lruvec *lruvec, bool can_swap);
bool lru_gen_is_sizable(struct lruvec *lruvec, struct reclaim_request *rr);
bool lru_gen_old_enough(struct lruvec *lruvec, struct reclaim_request *rr, unsigned long min_ttl);
void lru_gen_kswapd_age(struct pglist_data *pgdat, struct reclaim_request *rr);
void lru_gen_initial_priority(struct pglist_data *pgdat, struct reclaim_request *rr);
void lru_gen_switch(bool on);

/* Eviction and the tier controller. */
int reclaim_swappiness(struct lruvec *lruvec, struct reclaim_request *rr);
void lru_gen_fold_tier_stats(struct lruvec *lruvec, int type);
struct tier_ctrl_pos {
	unsigned long refaulted;
	unsigned long total;
	int gain;
};
struct tier_ctrl_pos tier_ctrl_read(struct lruvec *lruvec, int type, int tier, int gain);
bool tier_ctrl_favours(const struct tier_ctrl_pos *sp, const struct tier_ctrl_pos *pv);
int lru_gen_choose_tier(struct lruvec *lruvec, int type);
int lru_gen_choose_type(struct lruvec *lruvec, int swappiness, int *tier);
unsigned long lru_gen_isolate(struct lruvec *lruvec, struct reclaim_request *rr, int swappiness,
			      struct list_head *list, int *type_out);
unsigned long lru_gen_evict(struct lruvec *lruvec, struct reclaim_request *rr, int swappiness);
long lru_gen_scan_budget(struct lruvec *lruvec, struct reclaim_request *rr, bool can_swap);
bool lru_gen_reclaim_lruvec(struct lruvec *lruvec, struct reclaim_request *rr);
bool lru_gen_should_stop(struct lruvec *lruvec, struct reclaim_request *rr);

/*
 * The node's order of cgroup vectors (one per cgroup per node): reclaim
 * takes the oldest cgroup generation first; a vector that gave memory
 * moves to the young end, one too small or protected to the tail of its
 * generation, an offline cgroup's to the old end.
 */
enum cgroup_gen_op {
	CGROUP_GEN_NONE,
	CGROUP_GEN_HEAD,
	CGROUP_GEN_TAIL,
	CGROUP_GEN_OLD,
	CGROUP_GEN_YOUNG,
};
/* Where a vector stands in its generation's bin: nowhere particular, at the head, at the tail. */
#define CGROUP_SEG_NONE 0
#define CGROUP_SEG_HEAD 1
#define CGROUP_SEG_TAIL 2
void lru_gen_setup_node(struct pglist_data *pgdat);
/* The controller's calls as a cgroup comes online, goes offline and is released. */
void cgroup_gen_online(struct mem_cgroup *memcg);
void cgroup_gen_offline(struct mem_cgroup *memcg);
void cgroup_gen_release(struct mem_cgroup *memcg);
void cgroup_gen_soft_reclaim(struct mem_cgroup *memcg, struct pglist_data *pgdat);
/* The same for one vector (the cgroup's on its node). */
void cgroup_gen_add_lruvec(struct lruvec *lruvec);
void cgroup_gen_release_lruvec(struct lruvec *lruvec);
void cgroup_gen_rotate(struct lruvec *lruvec, enum cgroup_gen_op op);
/* Reclaim in this mode: one vector (the rotation it earned), a walk of the order, a node, a cgroup's vector. */
enum cgroup_gen_op lru_gen_reclaim_one(struct lruvec *lruvec, struct reclaim_request *rr);
void lru_gen_reclaim_many(struct pglist_data *pgdat, struct reclaim_request *rr);
void lru_gen_reclaim_node(struct pglist_data *pgdat, struct reclaim_request *rr);
void lru_gen_reclaim_cgroup_lruvec(struct lruvec *lruvec, struct reclaim_request *rr);

/* The mlock batch's ways onto and off the generation lists (mm/mlock.cpp). */
bool mlock_lru_gen_add(struct lruvec *lruvec, struct folio *folio);
bool mlock_lru_gen_remove(struct lruvec *lruvec, struct folio *folio);

/* Look-around and the address-space lists. */
struct lru_gen_mm_list {
	struct list_head fifo;
	spinlock_t lock;
};
void lru_gen_track_mm(struct mm_struct *mm);
void lru_gen_remove_mm(struct mm_struct *mm);
void lru_gen_move_mm(struct mm_struct *mm);
void lru_gen_scan_neighbour_ptes(struct folio_pte_walk_state *pvmw);
struct lru_gen_walk *lru_gen_walk_attach(struct pglist_data *pgdat, bool force);
void lru_gen_walk_detach(void);
void lru_gen_walk_flush(struct lruvec *lruvec);
/* The list that holds address spaces without a memory cgroup. */
struct lru_gen_mm_list *lru_gen_mm_list_of(struct mem_cgroup *memcg);

/* The control files (late start-up). */
int lru_gen_setup(void);
/* The debug file's command writer, for one buffer in kernel memory: the length or an error. */
ssize_t lru_gen_run_commands(char *text, size_t len);
