/*
 * Registration (crypto/templates.cpp): algorithms enter the registry here;
 * templates build instances such as ctr(aes) that wrap inner algorithms
 * through spawns, and every instance built on an algorithm goes when the
 * algorithm goes or a better one of its name arrives. Also the parameter
 * helpers of templates, the request queue of asynchronous implementations
 * and a few shared utilities.
 */
#pragma once

#include <crypto/registry.h>
#include <zelvo/workqueue.h>

/* Inherited by an instance from its inner algorithms. */
#define CRYPTO_ALG_INHERITED_FLAGS (CRYPTO_ALG_ASYNC | CRYPTO_ALG_WANTS_FALLBACK | CRYPTO_ALG_MAY_ALLOCATE)
static_assert(CRYPTO_ALG_INHERITED_FLAGS == 0x10180);

/*
 * A template's parameters: a null-terminated table of attributes, the type
 * attribute first, then one algorithm-name attribute per parameter.
 */
struct crypto_attr {
	u16 len;
	u16 kind;
};

#define CRYPTO_ATTR_ALG 1
#define CRYPTO_ATTR_TYPE 2

/* Payload of the type attribute: what the instance is requested as. */
struct crypto_attr_type {
	u32 type;
	u32 mask;
};

/* Payload of an algorithm-name attribute. */
struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_type_attribute {
	struct crypto_attr attr;
	struct crypto_attr_type data;
};

struct crypto_name_attribute {
	struct crypto_attr attr;
	struct crypto_attr_alg data;
};

static_assert(sizeof(struct crypto_attr) == 4);
static_assert(sizeof(struct crypto_type_attribute) == 12);
static_assert(sizeof(struct crypto_name_attribute) == 132);

struct crypto_template;
struct crypto_spawn;

/* The instance context (spawns, template data) follows the record, 8-byte aligned. */
struct alignas(8) crypto_instance {
	struct crypto_alg alg;
	/* Set at registration ("template" is a keyword). */
	struct crypto_template *template_;
	union {
		/* Before registration: the first spawn of the instance's chain. */
		struct crypto_spawn *spawns;
		/* After it: the link on the template's instances. */
		struct hlist_node list;
	};
	struct work_struct release_work;
};

struct crypto_template {
	struct list_head list;
	struct hlist_head instances;
	struct module *module;
	/* Builds and registers one instance from the attribute table. */
	int (*create)(struct crypto_template *tmpl, struct crypto_attr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

/* One reference from an instance to an inner algorithm. */
struct crypto_spawn {
	/* On the inner algorithm's users. */
	struct list_head list;
	struct crypto_alg *alg;
	union {
		/* Before registration: the next spawn of the same instance. */
		struct crypto_spawn *next;
		/* After it: the owning instance. */
		struct crypto_instance *inst;
	};
	/* The type the inner algorithm is looked up through; none for a legacy one. */
	const struct crypto_type *frontend;
	u32 mask;
	bool dead;
	bool registered;
};

/* A bounded request queue; its owner serialises access. */
struct crypto_queue {
	struct list_head list;
	/* The first request that entered while the queue was full, or list itself. */
	struct list_head *backlog;
	u32 len;
	u32 max_len;
};

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst + 1; }

int crypto_register_alg(struct crypto_alg *alg);
void crypto_unregister_alg(struct crypto_alg *alg);
/*
 * Registers the records of an array in order; at the first failure the
 * ones registered already go again, last first, and the failure is the
 * result. The array forms of every kind of record.
 */
template <typename T>
int crypto_register_array(T *records, int count, int (*reg)(T *), void (*unreg)(T *))
{
	for (int i = 0; i < count; i++) {
		int err = reg(&records[i]);
		if (err) {
			while (--i >= 0)
				unreg(&records[i]);
			return err;
		}
	}
	return 0;
}
int crypto_register_algs(struct crypto_alg *algs, int count);
void crypto_unregister_algs(struct crypto_alg *algs, int count);
/* The result of an algorithm's self-test. */
void crypto_alg_tested(const char *name, int err);

int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

int crypto_register_template(struct crypto_template *tmpl);
int crypto_register_templates(struct crypto_template *tmpls, int count);
void crypto_unregister_template(struct crypto_template *tmpl);
void crypto_unregister_templates(struct crypto_template *tmpls, int count);
/* The template with a module reference (loading "crypto-<name>" if needed), or none. */
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
void crypto_unregister_instance(struct crypto_instance *inst);

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

struct crypto_attr_type *crypto_get_attr_type(struct crypto_attr **tb);
int crypto_check_attr_type(struct crypto_attr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(struct crypto_attr *rta);
int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_len);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_request *request);
void crypto_enqueue_request_head(struct crypto_queue *queue, struct crypto_request *request);
struct crypto_request *crypto_dequeue_request(struct crypto_queue *queue);

/* Adds one to the buffer as a big-endian number, wrapping to zero. */
void crypto_inc(u8 *a, unsigned int size);
/* ctx_size plus the alignment slack: the ext_size of most front-end types. */
unsigned int crypto_alg_extsize(struct crypto_alg *alg);
