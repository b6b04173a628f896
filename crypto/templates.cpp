// Registration: algorithms enter and leave the registry, templates build
// instances over inner algorithms through spawns, and the instances built
// on an algorithm are torn down when it goes or a better implementation
// of its name arrives, so that later lookups rebuild them on what is there
// then. Also the template parameter helpers, the request queue and
// crypto_inc. Everything here changes the list under the write side of
// crypto_alg_sem; records are released and notices sent after it.
#include <crypto/templates.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

static LIST_HEAD(crypto_template_list);

#define CRYPTO_MAX_ALIGN_MASK 127U
#define CRYPTO_MAX_BLOCKSIZE 160U
#define CRYPTO_MAX_CIPHER_ALIGN_MASK 15U
#define CRYPTO_MAX_CIPHER_BLOCKSIZE 16U

static int crypto_check_alg(const struct crypto_alg *alg)
{
	if (!alg->name[0] || !alg->driver_name[0])
		return -EINVAL;
	if (alg->align_mask & (alg->align_mask + 1))
		return -EINVAL;
	if (alg->align_mask > CRYPTO_MAX_ALIGN_MASK || alg->blocksize > CRYPTO_MAX_BLOCKSIZE)
		return -EINVAL;
	if (!alg->type && (alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER &&
	    (alg->align_mask > CRYPTO_MAX_CIPHER_ALIGN_MASK || alg->blocksize > CRYPTO_MAX_CIPHER_BLOCKSIZE))
		return -EINVAL;
	if (alg->priority < 0)
		return -EINVAL;
	return 0;
}

static bool crypto_alg_registered(const struct crypto_alg *alg)
{
	const struct crypto_alg *q;

	list_for_each_entry(q, &crypto_alg_list, list)
		if (q == alg)
			return true;
	return false;
}

static void crypto_destroy_instance_work(struct work_struct *w)
{
	struct crypto_instance *inst = container_of(w, struct crypto_instance, release_work);
	struct crypto_template *tmpl = inst->template_;

	inst->alg.type->free(inst);
	module_put(tmpl->module);
}

// The destroy of an instance that went because an inner algorithm went:
// freed from the work queue, away from whoever dropped the last reference.
static void crypto_destroy_instance(struct crypto_alg *alg)
{
	struct crypto_instance *inst = container_of(alg, struct crypto_instance, alg);

	INIT_WORK(&inst->release_work, crypto_destroy_instance_work);
	schedule_work(&inst->release_work);
}

static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	struct crypto_template *tmpl = inst->template_;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.flags |= CRYPTO_ALG_DEAD;
	if (!tmpl || !try_module_get(tmpl->module))
		return;
	list_move(&inst->alg.list, list);
	hlist_del(&inst->list);
	inst->alg.destroy = crypto_destroy_instance;
	BUG_ON(!list_empty(&inst->alg.users));
}

// After a pop, the walk goes on with the remaining users of the instance
// now on top of the stack, or with the next top-level spawn; none when both
// are done.
static struct list_head *crypto_spawn_walk_climb(struct list_head *stack, struct list_head *top,
						 struct list_head *secondary)
{
	if (list_empty(stack))
		return list_empty(top) ? nullptr : top;
	struct crypto_spawn *spawn = list_first_entry(stack, struct crypto_spawn, list);
	list_move_tail(&spawn->list, secondary);
	if (list_empty(stack))
		return top;
	struct crypto_spawn *parent = list_first_entry(stack, struct crypto_spawn, list);
	// An instance with a surviving user survives.
	if (!spawn->dead)
		parent->dead = false;
	return &parent->inst->alg.users;
}

// The instances that depend on alg and that nalg (or, when none, nothing)
// can serve go to list; nalg itself and what it is built on survive.
static void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
	u32 new_type = (nalg ? nalg : alg)->flags;
	struct crypto_spawn *spawn, *n;
	LIST_HEAD(top);
	LIST_HEAD(stack);
	LIST_HEAD(secondary);

	list_for_each_entry_safe(spawn, n, &alg->users, list) {
		if ((spawn->alg->flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	// Depth first: the stack holds the path, newest first.
	struct list_head *spawns = &top;
	while (spawns) {
		while (!list_empty(spawns)) {
			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			list_move(&spawn->list, &stack);
			if (!spawn->registered) {
				spawn->dead = true;
				break;
			}
			struct crypto_instance *inst = spawn->inst;
			BUG_ON(&inst->alg == alg);
			spawn->dead = &inst->alg != nalg;
			if (!spawn->dead)
				break;
			spawns = &inst->alg.users;
			// An instance not registered yet has no users list.
			if (!spawns->next)
				break;
		}
		spawns = crypto_spawn_walk_climb(&stack, &top, &secondary);
	}

	list_for_each_entry_safe(spawn, n, &secondary, list) {
		if (!spawn->dead)
			list_move(&spawn->list, &spawn->alg->users);
		else if (spawn->registered)
			crypto_remove_instance(spawn->inst, list);
	}
}

static void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;

	list_for_each_entry_safe(alg, n, list, list) {
		list_del_init(&alg->list);
		crypto_alg_put(alg);
	}
}

// A new algorithm satisfies the requests waiting for its names and
// replaces the algorithms of its name that are not better (lock held).
static void crypto_alg_finish_registration(struct crypto_alg *alg, bool fulfill, struct list_head *list)
{
	struct crypto_alg *q;

	list_for_each_entry(q, &crypto_alg_list, list) {
		if (q == alg || crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			struct crypto_larval *larval = (struct crypto_larval *)q;
			if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name))
				continue;
			if (larval->found)
				continue;
			if ((q->flags ^ alg->flags) & larval->mask)
				continue;
			if (fulfill && crypto_mod_get(alg))
				larval->found = alg;
			else
				larval->found = (struct crypto_alg *)ERR_PTR(-EAGAIN);
			continue;
		}
		if (strcmp(alg->name, q->name))
			continue;
		if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority)
			continue;
		crypto_remove_spawns(q, list, alg);
	}
}

// Puts a checked algorithm on the list (lock held). Driver names are
// unique and never equal a generic name; generic names repeat.
static int crypto_alg_insert(struct crypto_alg *alg, struct list_head *list)
{
	struct crypto_alg *q;

	if (crypto_is_dead(alg))
		return -EAGAIN;
	list_for_each_entry(q, &crypto_alg_list, list) {
		if (q == alg)
			return -EEXIST;
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->driver_name, q->driver_name))
				return -EEXIST;
			continue;
		}
		if (!strcmp(q->driver_name, alg->name) || !strcmp(q->driver_name, alg->driver_name) ||
		    !strcmp(q->name, alg->driver_name))
			return -EEXIST;
	}
	// Only now: a record already registered keeps its users and references.
	refcount_set(&alg->refcnt, 1);
	INIT_LIST_HEAD(&alg->users);
	list_add(&alg->list, &crypto_alg_list);
	// No self-tests run here: every algorithm is usable at once.
	alg->flags |= CRYPTO_ALG_TESTED;
	crypto_alg_finish_registration(alg, true, list);
	return 0;
}

static void crypto_notify_loaded(struct crypto_alg *alg)
{
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_LOADED, alg);
}

int crypto_register_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);

	alg->flags &= ~CRYPTO_ALG_DEAD;
	int err = crypto_check_alg(alg);
	if (err)
		return err;
	down_write(&crypto_alg_sem);
	err = crypto_alg_insert(alg, &list);
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
	if (!err)
		crypto_notify_loaded(alg);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_register_alg);

// Takes a registered record off the list with what depends on it (lock held).
static int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	if (!crypto_alg_registered(alg))
		return -ENOENT;
	alg->flags |= CRYPTO_ALG_DEAD;
	list_del_init(&alg->list);
	crypto_remove_spawns(alg, list, nullptr);
	return 0;
}

void crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	int err = crypto_remove_alg(alg, &list);
	up_write(&crypto_alg_sem);
	if (WARN(err, "Algorithm %s is not registered", alg->driver_name))
		return;
	// Still held by users: theirs now. The instances it took down go anyway.
	if (!WARN_ON(refcount_read(&alg->refcnt) != 1) && alg->destroy)
		alg->destroy(alg);
	crypto_remove_final(&list);
}
EXPORT_SYMBOL_GPL(crypto_unregister_alg);

int crypto_register_algs(struct crypto_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_alg, crypto_unregister_alg);
}
EXPORT_SYMBOL_GPL(crypto_register_algs);

void crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++)
		crypto_unregister_alg(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_algs);

void crypto_alg_tested(const char *name, int err)
{
	struct crypto_larval *test = nullptr;
	struct crypto_alg *q, *alg;
	bool finished = false;
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		if (!strcmp(q->driver_name, name)) {
			test = (struct crypto_larval *)q;
			break;
		}
	}
	if (!test) {
		pr_err("alg: Unexpected test result for %s: %d\n", name, err);
		up_write(&crypto_alg_sem);
		return;
	}

	test->alg.flags |= CRYPTO_ALG_DEAD;
	alg = test->found;
	if (!crypto_is_dead(alg) && (!err || err == -ECANCELED)) {
		if (err == -ECANCELED)
			alg->flags |= CRYPTO_ALG_RESTRICTED;
		else
			alg->flags &= ~CRYPTO_ALG_RESTRICTED;
		alg->flags |= CRYPTO_ALG_TESTED;

		// A better implementation still under test answers the requests.
		bool best = true;
		list_for_each_entry(q, &crypto_alg_list, list) {
			if (crypto_is_moribund(q) || !crypto_is_larval(q))
				continue;
			if (!strcmp(alg->name, q->name) && q->priority > alg->priority) {
				best = false;
				break;
			}
		}
		crypto_alg_finish_registration(alg, best, &list);
		finished = true;
	}
	complete_all(&test->completion);
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
	if (finished)
		crypto_notify_loaded(alg);
}
EXPORT_SYMBOL_GPL(crypto_alg_tested);

int crypto_register_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
EXPORT_SYMBOL_GPL(crypto_register_notifier);

int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_unregister_notifier);

static bool crypto_template_registered(const struct crypto_template *tmpl)
{
	const struct crypto_template *q;

	list_for_each_entry(q, &crypto_template_list, list)
		if (q == tmpl)
			return true;
	return false;
}

int crypto_register_template(struct crypto_template *tmpl)
{
	int err = -EEXIST;

	down_write(&crypto_alg_sem);
	if (!crypto_template_registered(tmpl)) {
		list_add(&tmpl->list, &crypto_template_list);
		err = 0;
	}
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_register_template);

int crypto_register_templates(struct crypto_template *tmpls, int count)
{
	for (int i = 0; i < count; i++) {
		int err = crypto_register_template(&tmpls[i]);
		if (err) {
			while (--i >= 0)
				crypto_unregister_template(&tmpls[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_templates);

void crypto_unregister_template(struct crypto_template *tmpl)
{
	struct crypto_instance *inst;
	struct hlist_node *n;
	LIST_HEAD(users);

	down_write(&crypto_alg_sem);
	BUG_ON(!crypto_template_registered(tmpl));
	list_del_init(&tmpl->list);
	hlist_for_each_entry(inst, &tmpl->instances, list) {
		int err = crypto_remove_alg(&inst->alg, &users);
		BUG_ON(err);
	}
	up_write(&crypto_alg_sem);

	hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
		BUG_ON(refcount_read(&inst->alg.refcnt) != 1);
		inst->alg.type->free(inst);
	}
	INIT_HLIST_HEAD(&tmpl->instances);
	crypto_remove_final(&users);
}
EXPORT_SYMBOL_GPL(crypto_unregister_template);

void crypto_unregister_templates(struct crypto_template *tmpls, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_template(&tmpls[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_templates);

static struct crypto_template *crypto_find_template(const char *name)
{
	struct crypto_template *q, *tmpl = nullptr;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!try_module_get(q->module)))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = crypto_find_template(name);

	if (tmpl)
		return tmpl;
	request_module("crypto-%s", name);
	return crypto_find_template(name);
}
EXPORT_SYMBOL_GPL(crypto_lookup_template);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	LIST_HEAD(list);
	u32 inner_flags = 0;

	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;
	inst->alg.module = tmpl->module;
	inst->alg.flags |= CRYPTO_ALG_INSTANCE;

	down_write(&crypto_alg_sem);
	err = -EAGAIN;
	for (struct crypto_spawn *spawn = inst->spawns; spawn;) {
		if (spawn->dead)
			goto unlock;
		struct crypto_spawn *next = spawn->next;
		spawn->inst = inst;
		spawn->registered = true;
		inner_flags |= spawn->alg->flags;
		// From now on the spawn's place on the users list keeps the link.
		crypto_mod_put(spawn->alg);
		spawn = next;
	}
	inst->alg.flags |= inner_flags & CRYPTO_ALG_RESTRICTED;
	err = crypto_alg_insert(&inst->alg, &list);
	if (err)
		goto unlock;
	hlist_add_head(&inst->list, &tmpl->instances);
	inst->template_ = tmpl;
unlock:
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
	if (!err)
		crypto_notify_loaded(&inst->alg);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_register_instance);

void crypto_unregister_instance(struct crypto_instance *inst)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	crypto_remove_spawns(&inst->alg, &list, nullptr);
	crypto_remove_instance(inst, &list);
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
}
EXPORT_SYMBOL_GPL(crypto_unregister_instance);

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type, u32 mask)
{
	if (WARN_ON_ONCE(!inst))
		return -EINVAL;
	// The result of crypto_attr_alg_name.
	if (IS_ERR(name))
		return (int)PTR_ERR(name);

	// Templates accept restricted inner algorithms.
	struct crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type | CRYPTO_ALG_RESTRICTED, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	int err = -EAGAIN;
	down_write(&crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->users);
		spawn->alg = alg;
		spawn->mask = mask;
		spawn->next = inst->spawns;
		inst->spawns = spawn;
		inst->alg.flags |= alg->flags & CRYPTO_ALG_INHERITED_FLAGS;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	// Otherwise the lookup's reference is held until the instance registers.
	if (err)
		crypto_mod_put(alg);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_grab_spawn);

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	if (!spawn->alg)
		return;
	down_write(&crypto_alg_sem);
	if (!spawn->dead)
		list_del(&spawn->list);
	up_write(&crypto_alg_sem);
	if (!spawn->registered)
		crypto_mod_put(spawn->alg);
}
EXPORT_SYMBOL_GPL(crypto_drop_spawn);

// The inner algorithm with a reference, or -EAGAIN while it is being
// replaced: the caller retries and finds the replacement.
static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	struct crypto_alg *going = nullptr;

	down_read(&crypto_alg_sem);
	if (!spawn->dead) {
		if (crypto_mod_get(spawn->alg))
			alg = spawn->alg;
		else
			going = crypto_alg_get(spawn->alg);
	}
	up_read(&crypto_alg_sem);
	if (going) {
		crypto_shoot_alg(going);
		crypto_alg_put(going);
	}
	return alg;
}

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);

	if (IS_ERR(alg))
		return (struct crypto_tfm *)alg;
	struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (!((alg->flags ^ type) & mask))
		tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm);

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);

	if (IS_ERR(alg))
		return alg;
	void *mem = crypto_create_tfm_node(alg, spawn->frontend, NUMA_NO_NODE);
	if (IS_ERR(mem))
		crypto_mod_put(alg);
	return mem;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm2);

struct crypto_attr_type *crypto_get_attr_type(struct crypto_attr **tb)
{
	struct crypto_attr *rta = tb[0];

	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	if (rta->len < sizeof(struct crypto_type_attribute) || rta->kind != CRYPTO_ATTR_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return &container_of(rta, struct crypto_type_attribute, attr)->data;
}
EXPORT_SYMBOL_GPL(crypto_get_attr_type);

int crypto_check_attr_type(struct crypto_attr **tb, u32 type, u32 *mask_ret)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);

	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	// The inherited flags the requester wants clear: the mask of the template's spawns.
	*mask_ret = (algt->type ^ CRYPTO_ALG_INHERITED_FLAGS) & algt->mask & CRYPTO_ALG_INHERITED_FLAGS;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_check_attr_type);

const char *crypto_attr_alg_name(struct crypto_attr *rta)
{
	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (rta->len < sizeof(struct crypto_name_attribute) || rta->kind != CRYPTO_ATTR_ALG)
		return (const char *)ERR_PTR(-EINVAL);
	struct crypto_attr_alg *alga = &container_of(rta, struct crypto_name_attribute, attr)->data;
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}
EXPORT_SYMBOL_GPL(crypto_attr_alg_name);

int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg)
{
	if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >= CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_inst_setname);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_len)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->len = 0;
	queue->max_len = max_len;
}
EXPORT_SYMBOL_GPL(crypto_init_queue);

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_request *request)
{
	int err = -EINPROGRESS;

	if (unlikely(queue->len >= queue->max_len)) {
		if (!(request->flags & CRYPTO_REQ_MAY_BACKLOG))
			return -ENOSPC;
		err = -EBUSY;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->len++;
	list_add_tail(&request->list, &queue->list);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_enqueue_request);

// A request whose start failed goes back first.
void crypto_enqueue_request_head(struct crypto_queue *queue, struct crypto_request *request)
{
	if (unlikely(queue->len >= queue->max_len))
		queue->backlog = queue->backlog->prev;
	queue->len++;
	list_add(&request->list, &queue->list);
}
EXPORT_SYMBOL_GPL(crypto_enqueue_request_head);

struct crypto_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	if (unlikely(!queue->len))
		return nullptr;
	queue->len--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	struct crypto_request *request = list_first_entry(&queue->list, struct crypto_request, list);
	list_del(&request->list);
	return request;
}
EXPORT_SYMBOL_GPL(crypto_dequeue_request);

void crypto_inc(u8 *a, unsigned int size)
{
	// Word by word from the end; the processor takes unaligned words.
	for (; size >= 4; size -= 4) {
		u32 c = get_unaligned_be32(a + size - 4) + 1;
		put_unaligned_be32(c, a + size - 4);
		if (c)
			return;
	}
	for (; size; size--)
		if (++a[size - 1])
			return;
}
EXPORT_SYMBOL_GPL(crypto_inc);

unsigned int crypto_alg_extsize(struct crypto_alg *alg) { return alg->ctx_size + (alg->align_mask & ~7U); }
EXPORT_SYMBOL_GPL(crypto_alg_extsize);
