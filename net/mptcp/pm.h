/*
 * The path manager: the state every connection carries, the in-kernel
 * manager's per-namespace endpoints and limits, its announcement records,
 * and the "mptcp_pm" generic-netlink family with its events.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/bitmap.h>
#include <zelvo/timer.h>
#include <zelvo/gfp.h>
#include <net/mptcp.h>

struct sock;
struct sk_buff;
struct socket;
struct net_namespace;
struct nlattr;
struct genl_info;
struct genl_family;
struct mptcp_sock;
struct mptcp_subflow_context;
struct pernet_operations;
struct sockaddr_storage;

/* Pending signals in addr_signal. */
#define PM_SIG_ADD_ADDR 0
/* These are bit numbers, not masks: a user tests 1u << PM_SIG_ADD_ADDR_ECHO, which is 0x02.
   Several bits can be pending together in addr_signal. */
#define PM_SIG_ADD_ADDR_ECHO 1
#define PM_SIG_RM_ADDR 2

/* Work bits in status: 0-4 are served by the worker, 5 and 6 last until reset. */
#define PM_ST_ADD_ADDR_RECEIVED 0
#define PM_ST_ADD_ADDR_SEND_ACK 1
#define PM_ST_RM_ADDR_RECEIVED 2
#define PM_ST_ESTABLISHED 3
#define PM_ST_SUBFLOW_ESTABLISHED 4
#define PM_ST_ALREADY_ESTABLISHED 5
/* Set once by mptcp_pm_create_subflow_or_signal_addr() after it has matched the initial subflow's
   address with an endpoint, so that later calls do not repeat the lookup. */
#define PM_ST_MPC_ENDPOINT_ACCOUNTED 6
/* Covers bits 0 to 4. A status of 0x28 (bits 3 and 5) leaves 0x08 under the mask, so there is
   work; 0x20 alone leaves 0 and the worker returns at once. */
#define PM_ST_WORK_MASK 0x1f

#define PM_TYPE_KERNEL 0
#define PM_TYPE_USERSPACE 1

/* The largest id that fits the u8 on the wire. Id bitmaps have one bit more, 256, so that bit 255
   exists and id 0 has a place too. */
#define MPTCP_PM_MAX_ADDR_ID 255
/* Bounds the endpoint table and both configurable limits, and sizes the address arrays that the
   connection work keeps on the stack. */
#define MPTCP_PM_ADDR_MAX 8
#define MPTCP_PM_ADD_ADDR_MAX_RETRANS 3

/* One connection's view of the path manager. The counters here are compared with the namespace's
   limits, and id_avail_bitmap is combined with the namespace's id_bitmap to find endpoints this
   connection has yet to use. */
struct mptcp_pm_state {
	struct mptcp_addr_info local;
	struct mptcp_addr_info remote;
	/* Records of type mptcp_pm_anno, one per announced address and port; added, looked up and
	   unlinked under lock. */
	struct list_head anno_list;
	struct list_head local_addr_list;
	/* Taken inside the connection's socket lock. It must be dropped before a subflow's socket lock
	   is taken, because that may sleep; the functions that do so take it again before they return,
	   so their callers must expect other fields to have changed. */
	spinlock_t lock;
	/* PM_SIG_* bits. While PM_SIG_ADD_ADDR is pending no further address is announced; the
	   retransmission timer peeks at it without the lock, hence READ_ONCE there. */
	u8 addr_signal;
	bool server_side;
	/* Cleared by mptcp_pm_nl_check_work_pending() when the subflow limit is reached or no
	   configured endpoint id is left to use. */
	bool work_pending;
	/* Whether further peer addresses are taken. Cleared when an accepted address fills either
	   limit, and set again when a removal brings add_addr_accepted below its maximum. */
	bool accept_addr;
	bool accept_subflow;
	bool remote_deny_join_id0;
	/* Addresses currently announced; goes down again when their records are withdrawn. */
	u8 add_addr_signaled;
	/* Peer addresses that led to a subflow. Id 0 is not counted when accepted, and so must not be
	   subtracted when it is removed. */
	u8 add_addr_accepted;
	/* Endpoints used for subflows, without the initial subflow's own endpoint, which is tracked as
	   id 0. */
	u8 local_addr_used;
	u8 pm_type;
	/* Charged before a connect is tried, under the lock, so that the limit holds even while the
	   lock is dropped for the connect. */
	u8 subflows;
	u8 status;
	/* A set bit means that this connection may still use the endpoint with that id. Bits are
	   indexed by the endpoint's own id, even where the wire carries 0 for it. */
	DECLARE_BITMAP(id_avail_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
	struct mptcp_rm_list rm_list_tx;
	struct mptcp_rm_list rm_list_rx;
};

/* Endpoint flags (the low 8 bits of the netlink value). */
#define ENDP_FLAG_SIGNAL 0x01
#define ENDP_FLAG_SUBFLOW 0x02
#define ENDP_FLAG_BACKUP 0x04
/* Opens subflows to the peer addresses already in use instead of just the initial one.
   mptcp_pm_nl_set_flags() refuses to add it to a signal or implicit endpoint. */
#define ENDP_FLAG_FULLMESH 0x08
/* Marks an entry made for an address that was in use without being configured. A configured
   endpoint for the same address may replace it and inherits its id. */
#define ENDP_FLAG_IMPLICIT 0x10

/* Only signal-only endpoints keep a port. */
static inline bool mptcp_pm_endp_signal_only(u8 flags)
{
	/* Other flags do not matter: signal with backup, 0x05, masks to 0x01 and passes, while signal
	   with subflow, 0x03, does not. */
	return (flags & (ENDP_FLAG_SIGNAL | ENDP_FLAG_SUBFLOW)) == ENDP_FLAG_SIGNAL;
}

/* One local address. Once linked into the namespace's table it is read under RCU, so it may be
   freed only after it is unlinked and a grace period has passed. */
struct mptcp_pm_endpoint {
	struct list_head list;
	struct mptcp_addr_info addr;
	u8 flags;
	int ifindex;
	/* Owned by the endpoint and released with it; null for an endpoint without a port. */
	struct socket *lsk;
};

/* One namespace's endpoint table and limits. Changes are made under lock; the walks made for
   connections use RCU instead and copy out what they need. */
struct mptcp_pm_pernet {
	spinlock_t lock;
	struct list_head endpoints;
	/* Entries in the list, implicit ones included, so addresses picked up automatically also count
	   towards MPTCP_PM_ADDR_MAX. */
	unsigned int addrs;
	/* Not configured but counted: the number of endpoints with the signal flag. local_addr_max
	   counts those with the subflow flag in the same way. */
	unsigned int add_addr_signal_max;
	unsigned int add_addr_accept_max;
	unsigned int local_addr_max;
	unsigned int subflows_max;
	/* Where the search for a free id starts. It follows the highest id given out and goes back to
	   1 at the end of the range, so a freed id is not reused straight away. */
	unsigned int next_id;
	DECLARE_BITMAP(id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
};

/* An announced address that is kept until it is withdrawn, also after the peer's echo. It lets a
   removal tell whether the peer was told of the address. */
struct mptcp_pm_anno {
	struct list_head list;
	struct mptcp_addr_info addr;
	u8 retrans_times;
	/* While armed it holds a reference on the connection's socket, which the callback drops when
	   it ends. */
	struct timer_list anno_timer;
	struct mptcp_sock *sock;
};

/* Generic-netlink family "mptcp_pm". */
#define MPTCP_PM_NAME "mptcp_pm"
#define MPTCP_PM_CMD_GRP_NAME "mptcp_pm_cmds"
#define MPTCP_PM_EV_GRP_NAME "mptcp_pm_events"
#define MPTCP_PM_VER 1
#define MPTCP_PM_EV_GRP 1
/* Replies and events are built in buffers of this many bytes. */
#define MPTCP_PM_MSG_SIZE 3840

enum {
	PMNL_CMD_UNSPEC,
	PMNL_CMD_ENDP_ADD,
	PMNL_CMD_ENDP_DEL,
	PMNL_CMD_ENDP_GET,
	PMNL_CMD_ENDP_FLUSH,
	PMNL_CMD_LIMITS_SET,
	PMNL_CMD_LIMITS_GET,
	PMNL_CMD_ENDP_SET_FLAGS,
	PMNL_CMD_ANNOUNCE,
	PMNL_CMD_REMOVE,
	PMNL_CMD_SUBFLOW_CREATE,
	PMNL_CMD_SUBFLOW_DESTROY,
};

/* Numbered by position, so inserting an attribute in the middle renumbers the ones after it.
   PMNL_A_MAX repeats the last real value, here 6, and must be moved along when one is added. */
enum {
	PMNL_A_UNSPEC,
	PMNL_A_ADDR,
	PMNL_A_RCV_ADD_ADDRS,
	PMNL_A_SUBFLOWS,
	PMNL_A_TOKEN,
	PMNL_A_LOC_ID,
	PMNL_A_ADDR_REMOTE,
	PMNL_A_MAX = PMNL_A_ADDR_REMOTE,
};

enum {
	PMNL_ADDR_A_UNSPEC,
	PMNL_ADDR_A_FAMILY,
	PMNL_ADDR_A_ID,
	PMNL_ADDR_A_ADDR4,
	PMNL_ADDR_A_ADDR6,
	PMNL_ADDR_A_PORT,
	PMNL_ADDR_A_FLAGS,
	PMNL_ADDR_A_IF_IDX,
	PMNL_ADDR_A_MAX = PMNL_ADDR_A_IF_IDX,
};

enum {
	PMNL_EA_UNSPEC,
	PMNL_EA_TOKEN,
	PMNL_EA_FAMILY,
	PMNL_EA_LOC_ID,
	PMNL_EA_REM_ID,
	PMNL_EA_SADDR4,
	PMNL_EA_SADDR6,
	PMNL_EA_DADDR4,
	PMNL_EA_DADDR6,
	PMNL_EA_SPORT,
	PMNL_EA_DPORT,
	PMNL_EA_BACKUP,
	PMNL_EA_ERROR,
	PMNL_EA_FLAGS,
	PMNL_EA_TIMEOUT,
	PMNL_EA_IF_IDX,
	PMNL_EA_RESET_REASON,
	PMNL_EA_RESET_FLAGS,
	PMNL_EA_SERVER_SIDE,
};

#define PMNL_EV_FLAG_DENY_JOIN_ID0 1

/* Values are explicit and have gaps. An entry added without a value takes its predecessor's plus
   one, for example 4 right after PMNL_EV_CLOSED. */
enum mptcp_event_type {
	PMNL_EV_UNSPEC = 0,
	PMNL_EV_CREATED = 1,
	PMNL_EV_ESTABLISHED = 2,
	PMNL_EV_CLOSED = 3,
	PMNL_EV_ANNOUNCED = 6,
	PMNL_EV_REMOVED = 7,
	PMNL_EV_SUB_ESTABLISHED = 10,
	PMNL_EV_SUB_CLOSED = 11,
	PMNL_EV_SUB_PRIORITY = 13,
	PMNL_EV_LISTENER_CREATED = 15,
	PMNL_EV_LISTENER_CLOSED = 16,
};

/* ---- Address records ---- */

bool mptcp_addresses_equal(const struct mptcp_addr_info *a, const struct mptcp_addr_info *b, bool use_port);
void mptcp_local_address(const struct sock *sk, struct mptcp_addr_info *addr);
void mptcp_remote_address(const struct sock *sk, struct mptcp_addr_info *addr);
bool mptcp_pm_addr_families_match(const struct sock *sk, const struct mptcp_addr_info *loc,
				  const struct mptcp_addr_info *rem);

/* ---- The core: state, events, signals, queries ---- */

void mptcp_pm_data_init(struct mptcp_sock *msk);
void mptcp_pm_data_reset(struct mptcp_sock *msk);
void mptcp_pm_new_connection(struct mptcp_sock *msk, const struct sock *ssk, int server_side);
void mptcp_pm_fully_established(struct mptcp_sock *msk, const struct sock *ssk);
bool mptcp_pm_allow_new_subflow(struct mptcp_sock *msk);
void mptcp_pm_subflow_established(struct mptcp_sock *msk);
void mptcp_pm_subflow_check_next(struct mptcp_sock *msk, const struct sock *ssk,
				 const struct mptcp_subflow_context *subflow);
void mptcp_pm_add_addr_received(const struct sock *ssk, const struct mptcp_addr_info *addr);
void mptcp_pm_add_addr_echoed(struct mptcp_sock *msk, const struct mptcp_addr_info *addr);
void mptcp_pm_add_addr_send_ack(struct mptcp_sock *msk);
void mptcp_pm_rm_addr_received(struct mptcp_sock *msk, const struct mptcp_rm_list *rm_list);
void mptcp_pm_mp_prio_received(struct sock *ssk, u8 bkup);
void mptcp_pm_mp_fail_received(struct sock *ssk, u64 fail_seq);
void mptcp_pm_subflow_chk_stale(struct mptcp_sock *msk, struct sock *ssk);
/* Whether status bit W was newly set (and the worker queued); the state lock is held. */
bool mptcp_pm_schedule_work(struct mptcp_sock *msk, int w);

int mptcp_pm_announce_addr(struct mptcp_sock *msk, const struct mptcp_addr_info *addr, bool echo);
int mptcp_pm_remove_addr(struct mptcp_sock *msk, const struct mptcp_rm_list *rm_list);
bool mptcp_pm_add_addr_signal(struct mptcp_sock *msk, const struct sk_buff *skb, unsigned int opt_size,
			      unsigned int remaining, struct mptcp_addr_info *addr, bool *echo, bool *drop_other_suboptions);
bool mptcp_pm_rm_addr_signal(struct mptcp_sock *msk, unsigned int remaining, struct mptcp_rm_list *rm_list);

int mptcp_pm_get_local_id(struct mptcp_sock *msk, const struct sock *skc);
/* The same for a local address already taken from a socket or a request. */
int mptcp_pm_addr_local_id(struct mptcp_sock *msk, const struct mptcp_addr_info *local);
bool mptcp_pm_addr_is_backup(struct mptcp_sock *msk, const struct mptcp_addr_info *local);
bool mptcp_pm_is_backup(struct mptcp_sock *msk, const struct sock *skc);
int mptcp_pm_get_flags_and_ifindex_by_id(struct mptcp_sock *msk, unsigned int id, u8 *flags, int *ifindex);
int mptcp_pm_set_flags(struct net_namespace *net, const struct nlattr *token, struct mptcp_pm_endpoint *loc,
		       struct mptcp_addr_info *rem, u8 bkup);

unsigned int mptcp_pm_get_add_addr_signal_max(const struct mptcp_sock *msk);
unsigned int mptcp_pm_get_add_addr_accept_max(const struct mptcp_sock *msk);
unsigned int mptcp_pm_get_subflows_max(const struct mptcp_sock *msk);
unsigned int mptcp_pm_get_local_addr_max(const struct mptcp_sock *msk);

#define mptcp_pm_is_kernel(msk) (READ_ONCE((msk)->pm.pm_type) == PM_TYPE_KERNEL)
#define mptcp_pm_is_userspace(msk) (READ_ONCE((msk)->pm.pm_type) == PM_TYPE_USERSPACE)

/* ---- The in-kernel manager's endpoints and limits ---- */

struct mptcp_pm_pernet *mptcp_pm_get_pernet(const struct net_namespace *net);
/* Returns the id, or a negative error. A result of 0 or more means that entry was consumed:
   linked, or freed when an implicit endpoint already had the address and replace is false. On an
   error it still belongs to the caller. */
int mptcp_pm_nl_append_endpoint(struct mptcp_pm_pernet *pernet, struct mptcp_pm_endpoint *entry, bool needs_id,
				bool replace);
struct mptcp_pm_endpoint *mptcp_pm_nl_lookup_by_id(struct mptcp_pm_pernet *pernet, unsigned int id);
struct mptcp_pm_endpoint *mptcp_pm_nl_lookup_by_addr(struct mptcp_pm_pernet *pernet, const struct mptcp_addr_info *info);
int mptcp_pm_nl_get_local_id(struct mptcp_sock *msk, struct mptcp_addr_info *skc);
bool mptcp_pm_nl_is_backup(struct mptcp_sock *msk, struct mptcp_addr_info *skc);
/* Returns 0 also for id 0 and for an unknown id, and then leaves both outputs untouched, so the
   caller must set them beforehand. */
int mptcp_pm_nl_get_flags_and_ifindex_by_id(struct mptcp_sock *msk, unsigned int id, u8 *flags, int *ifindex);
/* On an error the entry, along with a listener already made for it, stays with the caller; on 0
   the table owns it. */
int mptcp_pm_nl_add_endpoint(struct net_namespace *net, struct mptcp_pm_endpoint *entry, bool has_id,
			     struct genl_info *info);
int mptcp_pm_nl_del_endpoint(struct net_namespace *net, const struct mptcp_pm_endpoint *entry, struct genl_info *info);
void mptcp_pm_nl_flush_endpoints(struct net_namespace *net);
int mptcp_pm_nl_set_flags(struct net_namespace *net, struct mptcp_pm_endpoint *local, u8 bkup);
int mptcp_pm_nl_set_limits(struct net_namespace *net, const unsigned int *rcv_add_addrs, const unsigned int *subflows);
void mptcp_pm_nl_get_limits(struct net_namespace *net, unsigned int *rcv_add_addrs, unsigned int *subflows);
int mptcp_pm_nl_create_listen_socket(struct sock *sk, struct mptcp_pm_endpoint *entry);
/* Releases an endpoint's listener, then the endpoint. */
void mptcp_pm_free_endpoint(struct mptcp_pm_endpoint *entry);
extern struct pernet_operations mptcp_pm_pernet_ops;

/* ---- The in-kernel manager's connection work ---- */

void mptcp_pm_nl_work(struct mptcp_sock *msk);
void mptcp_pm_create_subflow_or_signal_addr(struct mptcp_sock *msk);
void mptcp_pm_nl_add_addr_received(struct mptcp_sock *msk);
/* Selects which id of a subflow is matched: the peer's for a received removal, the local one when
   an endpoint of ours goes away. */
enum mptcp_rm_kind { MPTCP_RM_PEER_ADDR, MPTCP_RM_LOCAL_SUBFLOW };
void mptcp_pm_nl_rm_addr_or_subflow(struct mptcp_sock *msk, const struct mptcp_rm_list *rm_list,
				    enum mptcp_rm_kind kind);
void mptcp_pm_mark_endpoint_available(struct mptcp_sock *msk, u8 id);
bool mptcp_pm_nl_check_work_pending(struct mptcp_sock *msk);
bool mptcp_pm_alloc_anno(struct mptcp_sock *msk, const struct mptcp_addr_info *addr);
struct mptcp_pm_anno *mptcp_pm_lookup_anno(struct mptcp_sock *msk, const struct mptcp_addr_info *addr);
/* With check_id false the record is unlinked and the caller must free it. With check_id true it
   stays on the list, and the returned pointer is not the caller's to free. */
struct mptcp_pm_anno *mptcp_pm_del_add_timer(struct mptcp_sock *msk, const struct mptcp_addr_info *addr,
					     bool check_id);
void mptcp_pm_free_anno_list(struct mptcp_sock *msk);
bool mptcp_pm_sport_in_anno_list(struct mptcp_sock *msk, const struct sock *sk);
void mptcp_pm_nl_addr_send_ack(struct mptcp_sock *msk);
/* Entered and left with the path-manager lock held, but drops it in between, so a caller must not
   go on with a walk that depends on that lock. */
void mptcp_pm_send_ack(struct mptcp_sock *msk, struct mptcp_subflow_context *subflow, bool prio, bool backup);
int mptcp_pm_nl_mp_prio_send_ack(struct mptcp_sock *msk, const struct mptcp_addr_info *addr,
				 const struct mptcp_addr_info *rem, u8 bkup);
bool mptcp_pm_lookup_subflow_by_saddr(const struct list_head *list, const struct mptcp_addr_info *saddr);
bool mptcp_pm_nl_is_init_remote_addr(struct mptcp_sock *msk, const struct mptcp_addr_info *remote);
void mptcp_pm_nl_subflow_chk_stale(const struct mptcp_sock *msk, struct sock *ssk);

/* ---- The user-space manager ---- */

/* The connection's local list: the record's id, or -EINVAL (address or id taken apart) or -ENOMEM. */
int mptcp_userspace_pm_append(struct mptcp_sock *msk, struct mptcp_pm_endpoint *entry, bool needs_id);
/* Drops the first record of addr (ports not compared); the path-manager lock is held. */
void mptcp_userspace_pm_delete(struct mptcp_sock *msk, const struct mptcp_addr_info *addr);
void mptcp_userspace_pm_free_list(struct mptcp_sock *msk);
int mptcp_userspace_pm_get_local_id(struct mptcp_sock *msk, const struct mptcp_addr_info *addr);
bool mptcp_userspace_pm_is_backup(struct mptcp_sock *msk, const struct mptcp_addr_info *addr);
int mptcp_userspace_pm_get_flags_and_ifindex_by_id(struct mptcp_sock *msk, unsigned int id, u8 *flags, int *ifindex);
int mptcp_userspace_pm_set_flags(struct net_namespace *net, const struct nlattr *token, struct mptcp_pm_endpoint *loc,
				 struct mptcp_addr_info *rem, u8 bkup);
int mptcp_userspace_pm_announce(struct sk_buff *skb, struct genl_info *info);
int mptcp_userspace_pm_remove(struct sk_buff *skb, struct genl_info *info);
int mptcp_userspace_pm_subflow_create(struct sk_buff *skb, struct genl_info *info);
int mptcp_userspace_pm_subflow_destroy(struct sk_buff *skb, struct genl_info *info);
/* Withdraws the records of list: one RM_ADDR for those announced or in use by a subflow. */
void mptcp_pm_remove_addrs(struct mptcp_sock *msk, struct list_head *list);

/* ---- The generic-netlink family ---- */

extern struct genl_family mptcp_genl_family;
/* Registers "mptcp_pm" with its two groups (start-up): 0 or an error. */
int mptcp_pm_genl_register(void);
int mptcp_pm_parse_addr_nest(struct nlattr **tb, const struct nlattr *attr, struct genl_info *info,
			     struct mptcp_addr_info *addr, bool require_family);
int mptcp_pm_parse_addr(const struct nlattr *attr, struct genl_info *info, struct mptcp_addr_info *addr);
int mptcp_pm_parse_entry(const struct nlattr *attr, struct genl_info *info, bool require_family,
			 struct mptcp_pm_endpoint *entry);
int mptcp_pm_fill_endpoint(struct sk_buff *msg, const struct mptcp_pm_endpoint *entry);
void mptcp_pm_event(enum mptcp_event_type type, const struct mptcp_sock *msk, const struct sock *ssk, gfp_t gfp);
void mptcp_pm_event_addr_announced(const struct sock *ssk, const struct mptcp_addr_info *info);
void mptcp_pm_event_addr_removed(const struct mptcp_sock *msk, u8 id);
void mptcp_pm_event_listener(const struct sock *ssk, enum mptcp_event_type event);
bool mptcp_pm_userspace_active(const struct mptcp_sock *msk);

/* ---- Subflows the path manager opens ---- */

int mptcp_subflow_join_connect(struct sock *sk, const struct mptcp_addr_info *loc,
			       const struct mptcp_addr_info *remote);
void mptcp_addr_to_sockaddr(const struct mptcp_addr_info *info, struct sockaddr_storage *addr, unsigned short family);
