// The keyrings a process reaches: its credentials' thread, process and
// session keyrings, its user's keyrings kept per user namespace, and the
// lookup of the ids programs pass.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/task_work.h>

static DEFINE_MUTEX(key_session_mutex);

// User keyrings: everything for the owner, all but set-attribute for a possessor.
#define KEY_USER_KEYRING_PERM ((KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL)

// ---- Per-user keyrings --------------------------------------------------------------

// The register of the namespace, made on first use with the initial credentials.
static struct key *user_keyring_register_get(struct user_namespace *ns)
{
	struct key *reg = __atomic_load_n(&ns->user_keyring_register, __ATOMIC_ACQUIRE);

	if (reg)
		return reg;
	down_write(&ns->keyring_sem);
	reg = ns->user_keyring_register;
	if (!reg) {
		reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, &boot_cred, KEY_POS_WRITE | KEY_POS_SEARCH |
				    KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
		if (!IS_ERR(reg))
			__atomic_store_n(&ns->user_keyring_register, reg, __ATOMIC_RELEASE);
	}
	up_write(&ns->keyring_sem);
	return reg;
}

int user_keyrings_get(struct key **user_keyring_out, struct key **user_session_out)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = current_user_ns();
	struct key *reg, *uid_keyring = nullptr, *session = nullptr;
	kuid_t owner = cred->user->uid;
	uid_t uid = from_kuid(ns, owner);
	char buf[20];
	tagged_key ref;
	int ret;

	reg = user_keyring_register_get(ns);
	if (IS_ERR(reg))
		return (int)PTR_ERR(reg);

	down_write(&ns->keyring_sem);
	snprintf(buf, sizeof(buf), "_uid.%u", uid);
	ref = keyring_search(make_tagged_key(reg, true), &key_type_keyring, buf, false);
	if (IS_ERR(ref)) {
		ret = (int)PTR_ERR(ref);
		if (ret != -EAGAIN)
			goto error;
		uid_keyring = keyring_alloc(buf, owner, INVALID_GID, cred, KEY_USER_KEYRING_PERM,
					    KEY_ALLOC_USER_KEYRING, nullptr, reg);
		if (IS_ERR(uid_keyring)) {
			ret = (int)PTR_ERR(uid_keyring);
			uid_keyring = nullptr;
			goto error;
		}
	} else {
		uid_keyring = tagged_key_ptr(ref);
	}

	snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
	ref = keyring_search(make_tagged_key(reg, true), &key_type_keyring, buf, false);
	if (IS_ERR(ref)) {
		ret = (int)PTR_ERR(ref);
		if (ret != -EAGAIN)
			goto error;
		session = keyring_alloc(buf, owner, INVALID_GID, cred, KEY_USER_KEYRING_PERM,
					KEY_ALLOC_USER_KEYRING, nullptr, nullptr);
		if (IS_ERR(session)) {
			ret = (int)PTR_ERR(session);
			session = nullptr;
			goto error;
		}
		ret = key_link(session, uid_keyring);
		if (ret == 0)
			ret = key_link(reg, session);
		if (ret < 0)
			goto error;
	} else {
		session = tagged_key_ptr(ref);
	}
	up_write(&ns->keyring_sem);

	if (user_keyring_out)
		*user_keyring_out = uid_keyring;
	else
		key_put(uid_keyring);
	if (user_session_out)
		*user_session_out = session;
	else
		key_put(session);
	return 0;

error:
	up_write(&ns->keyring_sem);
	key_put(session);
	key_put(uid_keyring);
	return ret;
}

// The user-session keyring of cred's user, if it exists (nothing is made).
static struct key *user_session_keyring_find(const struct cred *cred)
{
	struct key *reg = __atomic_load_n(&cred->user_ns->user_keyring_register, __ATOMIC_ACQUIRE);
	struct key_search_context ctx = {};
	char buf[20];
	tagged_key ref;

	if (!reg)
		return nullptr;
	snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(cred->user_ns, cred->user->uid));
	ctx.index_key.type = &key_type_keyring;
	ctx.index_key.description = buf;
	ctx.index_key.prefix = (u32)strlen(buf);
	ctx.cred = cred;
	ctx.match.cmp = key_match_description;
	ctx.match.raw_data = buf;
	ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
	ctx.flags = KEY_SEARCH_DO_STATE_CHECK;
	ref = keyring_search_in(make_tagged_key(reg, true), &ctx);
	return IS_ERR(ref) ? nullptr : tagged_key_ptr(ref);
}

// ---- Installing keyrings in new credentials --------------------------------------------

int cred_install_thread_keyring(struct cred *new_cred)
{
	struct key *keyring;

	if (new_cred->thread_keyring)
		return 0;
	keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
				KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	new_cred->thread_keyring = keyring;
	return 0;
}

int cred_install_process_keyring(struct cred *new_cred)
{
	struct key *keyring;

	if (new_cred->process_keyring)
		return 0;
	keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
				KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	new_cred->process_keyring = keyring;
	return 0;
}

int cred_install_session_keyring(struct cred *new_cred, struct key *keyring)
{
	struct key *old;

	if (!keyring) {
		unsigned long flags = new_cred->session_keyring ? KEY_ALLOC_CHARGE : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc("_ses", new_cred->uid, new_cred->gid, new_cred,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, nullptr, nullptr);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
	} else {
		key_get(keyring);
	}
	old = new_cred->session_keyring;
	new_cred->session_keyring = keyring;
	key_put(old);
	return 0;
}

long session_keyring_join(const char *name)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;
	struct key *keyring;
	long ret, serial;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;

	if (!name) {
		ret = cred_install_session_keyring(new_cred, nullptr);
		if (ret < 0)
			goto error;
		serial = new_cred->session_keyring->serial;
		ret = commit_creds(new_cred);
		return ret == 0 ? serial : ret;
	}

	mutex_lock(&key_session_mutex);
	// A named session keyring grants its owner no search as non-possessor,
	// so the search by name cannot find the one already joined: look at it
	// first.
	keyring = new_cred->session_keyring;
	if (keyring && !key_flag(keyring, KEY_FLAG_REVOKED) && keyring->name_link.next &&
	    !list_empty(&keyring->name_link) && strcmp(key_description(keyring), name) == 0) {
		ret = 0;
		goto error_unlock;
	}
	keyring = keyring_find_named(name, false);
	if (PTR_ERR(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, KEY_ALLOC_CHARGE,
					nullptr, nullptr);
		if (IS_ERR(keyring)) {
			ret = PTR_ERR(keyring);
			goto error_unlock;
		}
	} else if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error_unlock;
	} else if (keyring == new_cred->session_keyring) {
		key_put(keyring);
		ret = 0;
		goto error_unlock;
	}
	ret = cred_install_session_keyring(new_cred, keyring);
	serial = keyring->serial;
	key_put(keyring);
	if (ret < 0)
		goto error_unlock;
	ret = commit_creds(new_cred);
	mutex_unlock(&key_session_mutex);
	return ret == 0 ? serial : ret;

error_unlock:
	mutex_unlock(&key_session_mutex);
error:
	abort_creds(new_cred);
	return ret;
}

// ---- Searching a process's keyrings ----------------------------------------------------

tagged_key cred_keyrings_search(struct key_search_context *ctx)
{
	const struct cred *cred = ctx->cred;
	struct key *session_owned = nullptr;
	struct key *rings[3] = {cred->thread_keyring, cred->process_keyring, cred->session_keyring};
	bool got_nokey = false, got_again = false;
	tagged_key other = nullptr, ref;

	if (!rings[2])
		rings[2] = session_owned = user_session_keyring_find(cred);
	for (struct key *keyring : rings) {
		if (!keyring)
			continue;
		ref = keyring_search_in(make_tagged_key(keyring, true), ctx);
		if (!IS_ERR(ref)) {
			key_put(session_owned);
			return ref;
		}
		switch (PTR_ERR(ref)) {
		case -ENOKEY:
			got_nokey = true;
			break;
		case -EAGAIN:
			got_again = true;
			break;
		default:
			other = ref;
			break;
		}
	}
	key_put(session_owned);
	if (got_nokey)
		return (tagged_key)ERR_PTR(-ENOKEY);
	if (got_again || !other)
		return (tagged_key)ERR_PTR(-EAGAIN);
	return other;
}

tagged_key process_keyrings_search(struct key_search_context *ctx)
{
	const struct cred *cred = ctx->cred;
	tagged_key first, second = nullptr;

	first = cred_keyrings_search(ctx);
	if (!IS_ERR(first))
		return first;
	// A helper answering a request also searches the requestor's keyrings.
	if (cred->request_key_auth && cred == current_cred() && ctx->index_key.type != &auth_key_type &&
	    key_validate(cred->request_key_auth) == 0) {
		struct request_key_auth *rka = request_key_auth_of(cred->request_key_auth);
		if (rka) {
			ctx->cred = rka->cred;
			second = cred_keyrings_search(ctx);
			ctx->cred = cred;
			if (!IS_ERR(second))
				return second;
		}
	}
	if (PTR_ERR(first) == -ENOKEY || (second && PTR_ERR(second) == -ENOKEY))
		return (tagged_key)ERR_PTR(-ENOKEY);
	if (PTR_ERR(first) == -EACCES)
		return second ? second : first;
	return first;
}

// ---- Looking up an id --------------------------------------------------------------------

static int lookup_install(int (*install)(struct cred *))
{
	struct cred *new_cred = prepare_creds();
	int ret;

	if (!new_cred)
		return -ENOMEM;
	ret = install(new_cred);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

static int lookup_install_session(struct key *keyring)
{
	struct cred *new_cred = prepare_creds();
	int ret;

	if (!new_cred)
		return -ENOMEM;
	ret = cred_install_session_keyring(new_cred, keyring);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

tagged_key lookup_user_key(key_serial_t id, unsigned long lflags, unsigned int need)
{
	const struct cred *cred;
	struct key *key, *user_session;
	tagged_key ref;
	bool possessed;
	int ret;

try_again:
	cred = get_cred(current_cred());
	possessed = true;
	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
	case KEY_SPEC_PROCESS_KEYRING: {
		bool thread = id == KEY_SPEC_THREAD_KEYRING;
		key = thread ? cred->thread_keyring : cred->process_keyring;
		if (!key) {
			ret = -ENOKEY;
			if (!(lflags & KEY_LOOKUP_CREATE))
				goto error;
			ret = lookup_install(thread ? cred_install_thread_keyring : cred_install_process_keyring);
			if (ret < 0)
				goto error;
			goto reget_creds;
		}
		key_get(key);
		break;
	}
	case KEY_SPEC_SESSION_KEYRING:
		if (!cred->session_keyring) {
			ret = user_keyrings_get(nullptr, &user_session);
			if (ret < 0) {
				ret = -ENOKEY;
				goto error;
			}
			if (lflags & KEY_LOOKUP_CREATE)
				ret = (int)session_keyring_join(nullptr);
			else
				ret = lookup_install_session(user_session);
			key_put(user_session);
			if (ret < 0) {
				ret = -ENOKEY;
				goto error;
			}
			goto reget_creds;
		}
		if (key_flag(cred->session_keyring, KEY_FLAG_USER_KEYRING) && (lflags & KEY_LOOKUP_CREATE)) {
			if (session_keyring_join(nullptr) < 0) {
				ret = -ENOKEY;
				goto error;
			}
			goto reget_creds;
		}
		key = key_get(cred->session_keyring);
		break;
	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING:
		ret = id == KEY_SPEC_USER_KEYRING ? user_keyrings_get(&key, nullptr) : user_keyrings_get(nullptr, &key);
		if (ret < 0) {
			ret = -ENOKEY;
			goto error;
		}
		break;
	case KEY_SPEC_AUTH_KEY:
		ret = -ENOKEY;
		if (!cred->request_key_auth)
			goto error;
		key = key_get(cred->request_key_auth);
		break;
	case KEY_SPEC_REQUESTOR_KEYRING: {
		struct key *auth = cred->request_key_auth;
		ret = -ENOKEY;
		if (!auth)
			goto error;
		down_read(&auth->sem);
		if (key_flag(auth, KEY_FLAG_REVOKED)) {
			up_read(&auth->sem);
			ret = -EKEYREVOKED;
			goto error;
		}
		key = request_key_auth_of(auth) ? request_key_auth_of(auth)->destination : nullptr;
		key_get(key);
		up_read(&auth->sem);
		if (!key)
			goto error;
		break;
	}
	default: {
		struct key_search_context ctx = {};
		ret = -EINVAL;
		if (id < 1)
			goto error;
		key = key_lookup_serial(id);
		if (IS_ERR(key)) {
			ret = (int)PTR_ERR(key);
			goto error;
		}
		ctx.index_key = key->index_key;
		ctx.cred = cred;
		ctx.match.cmp = key_match_identity;
		ctx.match.raw_data = key;
		ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
		ctx.flags = KEY_SEARCH_NO_STATE_CHECK | KEY_SEARCH_RECURSE;
		rcu_read_lock();
		ref = process_keyrings_search(&ctx);
		rcu_read_unlock();
		possessed = false;
		if (!IS_ERR(ref)) {
			// The search's reference replaces the first.
			key_put(key);
			key = tagged_key_ptr(ref);
			possessed = true;
		}
		break;
	}
	}

	if (need != KEY_NEED_UNLINK) {
		if (!(lflags & KEY_LOOKUP_PARTIAL)) {
			ret = wait_for_key_construction(key, true);
			if (ret == -ERESTARTSYS)
				goto invalid_key;
			if (ret < 0 && need != KEY_NEED_AUTH_TOKEN && need != KEY_NEED_DEFERRED)
				goto invalid_key;
		} else if (need != KEY_NEED_DEFERRED) {
			ret = key_validate(key);
			if (ret < 0)
				goto invalid_key;
		}
		ret = -EIO;
		if (!(lflags & KEY_LOOKUP_PARTIAL) && key_read_state(key) == 0)
			goto invalid_key;
	}

	ret = key_task_permission(make_tagged_key(key, possessed), cred, need);
	if (ret < 0)
		goto invalid_key;
	key->last_use = ktime_get_real_seconds();
	put_cred(cred);
	return make_tagged_key(key, possessed);

invalid_key:
	key_put(key);
error:
	put_cred(cred);
	return (tagged_key)ERR_PTR(ret);

reget_creds:
	put_cred(cred);
	goto try_again;
}

// ---- Session keyring handed to a parent -------------------------------------------------

void key_change_session_keyring(struct callback_head *work)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = container_of(work, struct cred, rcu);

	if (current->flags & TASKF_EXITING) {
		put_cred(new_cred);
		return;
	}
	new_cred->ucounts = ucounts_get(old->ucounts);
	if (!new_cred->ucounts) {
		pr_warn_once("In %s get_ucounts failed\n", "key_change_session_keyring");
		put_cred(new_cred);
		return;
	}
	new_cred->uid = old->uid;
	new_cred->euid = old->euid;
	new_cred->suid = old->suid;
	new_cred->fsuid = old->fsuid;
	new_cred->gid = old->gid;
	new_cred->egid = old->egid;
	new_cred->sgid = old->sgid;
	new_cred->fsgid = old->fsgid;
	new_cred->user = get_uid(old->user);
	new_cred->user_ns = get_user_ns(old->user_ns);
	new_cred->group_info = get_group_info(old->group_info);
	new_cred->securebits = old->securebits;
	new_cred->cap_inheritable = old->cap_inheritable;
	new_cred->cap_permitted = old->cap_permitted;
	new_cred->cap_effective = old->cap_effective;
	new_cred->cap_ambient = old->cap_ambient;
	new_cred->cap_bounding = old->cap_bounding;
	new_cred->request_key_dest = old->request_key_dest;
	new_cred->thread_keyring = key_get(old->thread_keyring);
	new_cred->process_keyring = key_get(old->process_keyring);
	commit_creds(new_cred);
}

// ---- Identity changes --------------------------------------------------------------------

void key_thread_keyring_fsuid_changed(struct cred *new_cred)
{
	struct key *keyring = new_cred->thread_keyring;

	if (keyring) {
		down_write(&keyring->sem);
		keyring->uid = new_cred->fsuid;
		up_write(&keyring->sem);
	}
}

void key_thread_keyring_fsgid_changed(struct cred *new_cred)
{
	struct key *keyring = new_cred->thread_keyring;

	if (keyring) {
		down_write(&keyring->sem);
		keyring->gid = new_cred->fsgid;
		up_write(&keyring->sem);
	}
}
