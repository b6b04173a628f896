/*
 * The key retention service (security/keys): small named records kept for
 * programs and kernel services, owned by users within quotas, linked into
 * keyrings and found by nested searches. The last reference only hands a
 * key to the collector, which frees it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rbtree.h>
#include <zelvo/list.h>
#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/atomic.h>
#include <zelvo/assoc_array.h>
#include <zelvo/uidgid.h>
#include <zelvo/err.h>

struct cred;
struct seq_file;
struct user_namespace;
struct key;
struct key_type;

typedef s32 key_serial_t;

/* Permission bytes: possessor, user, group, other; six bits each. */
#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL 0x3f000000
#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL 0x003f0000
#define KEY_GRP_VIEW 0x00000100
#define KEY_GRP_SEARCH 0x00000800
#define KEY_GRP_ALL 0x00003f00
#define KEY_OTH_ALL 0x0000003f
/* Ask for the default permissions of the type. */
#define KEY_PERM_UNDEF 0xffffffff

/* What a caller needs of a key (key_task_permission, lookup_user_key). */
enum key_need_perm {
	KEY_NEED_UNSPECIFIED,
	KEY_NEED_VIEW,
	KEY_NEED_READ,
	KEY_NEED_WRITE,
	KEY_NEED_SEARCH,
	KEY_NEED_LINK,
	KEY_NEED_SETATTR,
	KEY_NEED_UNLINK,
	KEY_NEED_SYSADMIN,
	KEY_NEED_AUTH_TOKEN,
	KEY_NEED_DEFERRED,
};

/* Special ids of a caller's keyrings and authority. */
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_USER_KEYRING -4
#define KEY_SPEC_USER_SESSION_KEYRING -5
#define KEY_SPEC_GROUP_KEYRING -6
#define KEY_SPEC_AUTH_KEY -7
#define KEY_SPEC_REQUESTOR_KEYRING -8

/* lookup_user_key flags. */
#define KEY_LOOKUP_CREATE 0x01
#define KEY_LOOKUP_PARTIAL 0x02

/* Key flag bits (atomic bit operations on key->flags). */
enum {
	KEY_FLAG_DEAD,
	KEY_FLAG_REVOKED,
	KEY_FLAG_CHARGED,
	KEY_FLAG_UNDER_CONSTRUCTION,
	KEY_FLAG_ROOT_MAY_CLEAR,
	KEY_FLAG_INVALIDATED,
	KEY_FLAG_BUILT_IN,
	KEY_FLAG_ROOT_MAY_INVALIDATE,
	KEY_FLAG_KEEP,
	KEY_FLAG_USER_KEYRING,
};

/* Allocation flags of key_alloc and the creation calls. */
#define KEY_ALLOC_CHARGE 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002
#define KEY_ALLOC_BUILT_IN 0x0004
#define KEY_ALLOC_BYPASS_RESTRICTION 0x0008
#define KEY_ALLOC_USER_KEYRING 0x0010
#define KEY_ALLOC_SET_KEEP 0x0020

/* The expiry of a key that does not expire. */
#define KEY_EXPIRY_NEVER ((time64_t)0x7fffffffffffffffLL)

/* A key domain: the keys of one network namespace are linked under its tag. */
struct key_tag {
	struct callback_head rcu;
	refcount_t usage;
	/* The domain's owner has gone: keys under it are garbage. */
	bool removed;
};
static_assert(sizeof(struct key_tag) == 16);

/* The index key under which keyrings store links. */
struct key_index {
	u32 hash;
	/* The first two description bytes, then the length (the low half on big-endian). */
	u32 prefix;
	struct key_type *type;
	struct key_tag *domain_tag;
	const char *description;
};
static_assert(sizeof(struct key_index) == 5 * sizeof(long));

static inline unsigned int key_index_desc_len(const struct key_index *ik) { return ik->prefix & 0xffff; }

/* Four words owned by the key's type. */
union key_payload {
	void *rcu_data0;
	void *data[4];
};

/* A check applied to every new link into a keyring: 0 allows the link. */
struct link_restriction {
	int (*check)(struct key *keyring, const struct key_type *type, const union key_payload *payload,
		     struct key *restriction_key);
	struct key *key;
	struct key_type *keytype;
};

/* The keys and bytes one uid owns and is charged for. */
struct key_account {
	struct rb_node node;
	struct mutex cons_lock;
	/* The charge counters' lock: empty on this uniprocessor build. */
	struct {} lock;
	refcount_t usage;
	atomic_t owned_keys;
	atomic_t instantiated_keys;
	kuid_t uid;
	int charged_keys;
	int charged_bytes;
};

struct key {
	refcount_t usage;
	key_serial_t serial;
	union {
		struct rb_node serial_node;
		struct list_head graveyard_link;
	};
	struct rw_semaphore sem;
	struct key_account *user;
	void *security;
	/* Seconds of real time; after revocation the revocation time. */
	time64_t expiry;
	time64_t last_use;
	kuid_t uid;
	kgid_t gid;
	u32 perm;
	u16 quota_bytes;
	u16 data_len;
	s16 state;
	unsigned long flags;
	struct key_index index_key;
	union {
		union key_payload payload;
		/* Keyrings: the name link, then the links. */
		struct {
			struct list_head name_link;
			struct assoc_array keys;
		};
	};
	struct link_restriction *restriction;
};

/* A key pointer whose bit 0 says the caller possesses the key. */
typedef struct tagged_key_bits *tagged_key;

static inline tagged_key make_tagged_key(const struct key *key, bool possessed)
{
	return (tagged_key)((unsigned long)key | (possessed ? 1UL : 0UL));
}
static inline struct key *tagged_key_ptr(tagged_key ref) { return (struct key *)((unsigned long)ref & ~1UL); }
static inline bool tagged_key_possessed(tagged_key ref) { return (unsigned long)ref & 1UL; }

/* A preparsed payload, built on the caller's stack. */
struct key_prep {
	const char *given_description;
	char *description;
	union key_payload payload;
	const void *data;
	size_t data_len;
	size_t quota_bytes;
	time64_t expiry;
};

/* How a search recognises the key it wants. */
struct key_match {
	bool (*cmp)(const struct key *key, const struct key_match *match);
	const void *raw_data;
	void *preparsed;
	unsigned int lookup_kind;
};
#define KEY_LOOKUP_DIRECT 0
#define KEY_LOOKUP_ITERATE 1

struct key_type {
	const char *name;
	size_t def_datalen;
	unsigned int flags;
	int (*vet_description)(const char *description);
	int (*preparse)(struct key_prep *prep);
	void (*free_preparse)(struct key_prep *prep);
	int (*instantiate)(struct key *key, struct key_prep *prep);
	int (*update)(struct key *key, struct key_prep *prep);
	int (*match_preparse)(struct key_match *match);
	void (*match_free)(struct key_match *match);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *m);
	long (*read)(const struct key *key, char *buffer, size_t buflen);
	int (*request_key)(struct key *auth_key, void *aux);
	struct link_restriction *(*lookup_restriction)(const char *params);
	void *asym_query;
	void *asym_eds_op;
	void *asym_verify_signature;
	struct list_head link;
};
/* Type flags: keys belong to a network-namespace domain; no collector delay after expiry. */
#define KEY_TYPE_NET_DOMAIN 0x1
#define KEY_TYPE_INSTANT_REAP 0x2

extern struct key_type key_type_keyring;
extern struct key_type dead_key_type;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;
extern struct key_type auth_key_type;

/* The uid 0 record, statically defined, in the tree from start-up. */
extern struct key_account key_account_root;
/* The tag of every type without the network-domain flag. */
extern struct key_tag key_default_domain_tag;

/* Quota limits ("kernel/keys"): uid 0 has its own pair. */
extern unsigned int key_quota_maxkeys;
extern unsigned int key_quota_maxbytes;
extern unsigned int key_quota_root_maxkeys;
extern unsigned int key_quota_root_maxbytes;
/* Seconds an expired or revoked key stays linked. */
extern unsigned int gc_delay;

extern struct rb_root key_serials;
extern struct rb_root key_accounts;
extern struct list_head key_type_registry;
extern struct rw_semaphore key_type_registry_sem;
extern struct mutex key_instantiation_mutex;
extern struct kmem_cache *key_jar;

static inline unsigned int key_maxkeys_of(kuid_t uid) { return uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys; }
static inline unsigned int key_maxbytes_of(kuid_t uid) { return uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes; }

/* ---- Keys and types (key.cpp) -------------------------------------------- */

int register_key_type(struct key_type *type);
void unregister_key_type(struct key_type *type);
/* The registered type of that name, keeping the registry read-locked; or -ENOKEY. */
struct key_type *key_type_find(const char *name);
void key_type_release(struct key_type *type);

struct key *key_alloc(struct key_type *type, const char *description, kuid_t uid, kgid_t gid,
		      const struct cred *cred, u32 perm, unsigned long flags, struct link_restriction *restriction);
[[nodiscard]] int key_payload_reserve(struct key *key, size_t data_len);
int generic_key_instantiate(struct key *key, struct key_prep *prep);
int key_instantiate_and_link(struct key *key, const void *data, size_t data_len, struct key *keyring,
			     struct key *authkey);
int key_reject_and_link(struct key *key, unsigned int timeout, unsigned int error, struct key *keyring,
			struct key *authkey);
tagged_key key_create_or_update(tagged_key keyring, const char *type_name, const char *description,
				const void *payload, size_t plen, u32 perm, unsigned long flags);
tagged_key key_create(tagged_key keyring, const char *type_name, const char *description, const void *payload,
		      size_t plen, u32 perm, unsigned long flags);
int key_update(tagged_key key, const void *payload, size_t plen);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned int seconds);
void key_expire_at(struct key *key, time64_t expiry);
/* Puts a key with a chosen serial in the tree, moving it up past serials in use. */
void key_serial_insert(struct key *key);
/* The key of a serial with a new reference, or -ENOKEY. */
struct key *key_lookup_serial(key_serial_t serial);
struct key_account *key_account_get(kuid_t uid);
void key_account_release(struct key_account *user);

static inline struct key *key_get(struct key *key)
{
	if (key)
		refcount_inc(&key->usage);
	return key;
}
/* Drops a reference; null is allowed. The last one queues the collector, which frees. */
void key_put(struct key *key);
static inline void tagged_key_put(tagged_key ref) { key_put(tagged_key_ptr(ref)); }
static inline key_serial_t key_serial(const struct key *key) { return key ? key->serial : 0; }
static inline short key_read_state(const struct key *key) { return __atomic_load_n(&key->state, __ATOMIC_ACQUIRE); }
static inline void key_set_state(struct key *key, short state) { __atomic_store_n(&key->state, state, __ATOMIC_RELEASE); }
static inline bool key_is_positive(const struct key *key) { return key_read_state(key) == 1; }
static inline bool key_is_negative(const struct key *key) { return key_read_state(key) < 0; }
static inline bool key_flag(const struct key *key, int bit) { return (READ_ONCE(key->flags) >> bit) & 1; }
static inline const char *key_description(const struct key *key) { return key->index_key.description; }
static inline struct key_type *key_type_of(const struct key *key) { return key->index_key.type; }

/* ---- Keyrings (keyring.cpp) ---------------------------------------------- */

struct key_search_context {
	struct key_index index_key;
	const struct cred *cred;
	struct key_match match;
	unsigned int flags;
	int (*iterator)(const void *object, void *iterator_data);
	int skipped_result;
	bool possessed;
	tagged_key result;
	time64_t now;
};
#define KEY_SEARCH_NO_STATE_CHECK 0x01
#define KEY_SEARCH_DO_STATE_CHECK 0x02
#define KEY_SEARCH_NO_UPDATE_TIME 0x04
#define KEY_SEARCH_NO_CHECK_PERM 0x08
#define KEY_SEARCH_DETECT_TOO_DEEP 0x10
#define KEY_SEARCH_SKIP_EXPIRED 0x20
#define KEY_SEARCH_RECURSE 0x40

/* Keyrings a search stacks below its top one. */
#define KEYRING_SEARCH_MAX_DEPTH 6

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred, u32 perm,
			  unsigned long flags, struct link_restriction *restriction, struct key *dest);
tagged_key keyring_search(tagged_key keyring, struct key_type *type, const char *description, bool recurse);
tagged_key keyring_search_in(tagged_key keyring, struct key_search_context *ctx);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
#define KEY_MOVE_EXCLUSIVE 0x1
int key_move(struct key *key, struct key *from, struct key *to, unsigned int flags);
int keyring_clear(struct key *keyring);
int keyring_restrict(tagged_key keyring, const char *type_name, const char *restriction);
struct key *keyring_find_named(const char *name, bool user_keyring_only);
tagged_key keyring_find_exact(tagged_key keyring, const struct key_index *index_key);
int keyring_cycle_check(struct key *a, struct key *b);
void keyring_index_hash(struct key_index *index_key);
bool key_match_description(const struct key *key, const struct key_match *match);
bool key_match_identity(const struct key *key, const struct key_match *match);
int keyring_match_step(const void *object, void *iterator_data);
int link_restriction_reject_all(struct key *keyring, const struct key_type *type, const union key_payload *payload,
				struct key *restriction_key);
unsigned long keyring_link_count(const struct key *keyring);
/* Chunk and difference of index keys, as the keyrings' array sees them. */
unsigned long keyring_index_chunk(const struct key_index *index_key, int level);
int keyring_index_diff(const struct key_index *a, const struct key_index *b);

int key_link_lock_target(struct key *keyring, const struct key_index *index_key);
int key_move_lock_pair(struct key *from, struct key *to, const struct key_index *index_key);
int key_link_prepare(struct key *keyring, const struct key_index *index_key, struct assoc_array_edit **edit);
int key_link_cycle_guard(struct key *keyring, struct key *key);
void key_link_commit(struct key *keyring, struct key *key, struct assoc_array_edit **edit);
void key_link_finish(struct key *keyring, const struct key_index *index_key, struct assoc_array_edit *edit);

/* Marks the domain removed, asks for a link pass and drops the caller's usage. */
void key_remove_domain(struct key_tag *domain_tag);
/* Drops a usage: true when it was the last (the tag is freed after a grace period). */
bool key_tag_release(struct key_tag *tag);
void key_namespace_release(struct user_namespace *ns);
void keyring_drop_dead_links(struct key *keyring, time64_t limit);
void keyring_drop_dead_restriction(struct key *keyring, struct key_type *dead_type);

/* ---- Permissions and process keyrings (permission.cpp, process_keys.cpp) -- */

int key_task_permission(tagged_key ref, const struct cred *cred, unsigned int need);
int key_validate(const struct key *key);
tagged_key lookup_user_key(key_serial_t id, unsigned long flags, unsigned int need);
int user_keyrings_get(struct key **user_keyring, struct key **user_session_keyring);
int cred_install_thread_keyring(struct cred *new_cred);
int cred_install_process_keyring(struct cred *new_cred);
int cred_install_session_keyring(struct cred *new_cred, struct key *keyring);
long session_keyring_join(const char *name);
tagged_key cred_keyrings_search(struct key_search_context *ctx);
tagged_key process_keyrings_search(struct key_search_context *ctx);
struct callback_head;
void key_change_session_keyring(struct callback_head *work);
/* Called by credential commits that change the file-system uid or gid. */
void key_thread_keyring_fsuid_changed(struct cred *new_cred);
void key_thread_keyring_fsgid_changed(struct cred *new_cred);

/* ---- "user" and "logon" keys (user_defined.cpp) --------------------------- */

struct user_payload {
	struct callback_head rcu;
	u16 data_len;
	char data[] __attribute__((aligned(8)));
};
static_assert(offsetof(struct user_payload, data) == 16);

int user_preparse(struct key_prep *prep);
void user_free_preparse(struct key_prep *prep);
int user_update(struct key *key, struct key_prep *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *key, struct seq_file *m);
long user_read(const struct key *key, char *buffer, size_t buflen);
int logon_check_description(const char *description);

/* ---- Construction (request_key.cpp, request_key_auth.cpp) ---------------- */

/* The payload of an authorisation key. */
struct request_key_auth {
	struct callback_head rcu;
	struct key *target;
	struct key *destination;
	const struct cred *cred;
	void *callout_info;
	size_t callout_len;
	pid_t pid;
	char op[8];
};
static inline struct request_key_auth *request_key_auth_of(const struct key *key)
{
	return (struct request_key_auth *)key->payload.data[0];
}

int wait_for_key_construction(struct key *key, bool interruptible);
struct key *key_request_and_link(struct key_type *type, const char *description, struct key_tag *domain_tag,
				 const void *callout_info, size_t callout_len, void *aux, struct key *destination,
				 unsigned long flags);
struct key *request_key_tag(struct key_type *type, const char *description, struct key_tag *domain_tag,
			    const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description, struct key_tag *domain_tag,
				     const void *callout_info, size_t callout_len, void *aux);
/* Under the RCU read lock: a search without construction or waiting. */
struct key *request_key_rcu(struct key_type *type, const char *description, struct key_tag *domain_tag);
void complete_request_key(struct key *authkey, int error);
struct key *key_auth_create(struct key *target, const char *op, const void *callout_info, size_t callout_len,
			    struct key *destination);
struct key *key_auth_find(key_serial_t target_serial);
/* A failed construction leaves a negative key for this long (seconds). */
#define KEY_NEGATIVE_TIMEOUT 60

/* ---- System calls (keyctl.cpp) -------------------------------------------- */

long key_add_key(const char *utype, const char *udesc, const void *upayload, size_t plen, key_serial_t ringid);
long key_request_key(const char *utype, const char *udesc, const char *ucallout, key_serial_t destringid);
long key_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

/* ---- /proc files (proc.cpp) ---------------------------------------------- */

/* The expiry column of /proc/keys. */
void key_proc_expiry_text(time64_t expiry, time64_t now, char *buf, size_t size);
struct seq_operations;
extern const struct seq_operations *const key_proc_keys_ops;
extern const struct seq_operations *const key_proc_users_ops;

/* ---- Collector (gc.cpp) -------------------------------------------------- */

void key_collector_schedule_at(time64_t when);
void key_collector_scan_links(void);
void key_collector_reap_type(struct key_type *type);
struct work_struct;
void key_collector_worker(struct work_struct *work);
extern struct work_struct key_collector_work;

/* "kernel/keys": maxkeys, maxbytes, root_maxkeys, root_maxbytes, gc_delay. */
#define KEY_SYSCTL_COUNT 5
struct ctl_table;
extern struct ctl_table key_sysctls[KEY_SYSCTL_COUNT];

/* Start-up: the "key_jar" cache, the built-in types, the uid 0 record. */
void keys_start(void);
