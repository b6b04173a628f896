// Key requests: searching the caller's keyrings, and having a missing key
// made by "/sbin/request-key" under an authorisation key while the
// requester waits on it.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/umh.h>
#include <zelvo/wait_bit.h>
#include <zelvo/sched.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/gfp.h>

int wait_for_key_construction(struct key *key, bool interruptible)
{
	int ret = wait_on_bit(&key->flags, KEY_FLAG_UNDER_CONSTRUCTION,
			      interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return -ERESTARTSYS;
	ret = key_read_state(key);
	if (ret < 0)
		return ret;
	return key_validate(key);
}

// ---- Requests --------------------------------------------------------------------------

void complete_request_key(struct key *authkey, int error)
{
	struct request_key_auth *rka = request_key_auth_of(authkey);
	struct key *target = rka ? rka->target : nullptr;

	if (error < 0) {
		if (target)
			key_reject_and_link(target, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, authkey);
	} else {
		key_revoke(authkey);
	}
}

struct key_upcall_data {
	struct key *session;
};

// In the helper's new credentials: the "_req" keyring is its session.
static int key_upcall_init(struct usermode_request *info, struct cred *new_cred)
{
	struct key_upcall_data *d = (struct key_upcall_data *)info->data;

	return cred_install_session_keyring(new_cred, d->session);
}

static void key_upcall_cleanup(struct usermode_request *info)
{
	(void)info;
}

static int key_request_upcall(struct key *authkey, void *aux)
{
	struct request_key_auth *rka = request_key_auth_of(authkey);
	const struct cred *cred = current_cred();
	struct key *target = rka->target, *user_session = nullptr, *keyring;
	struct key_upcall_data d = {};
	struct usermode_request *req;
	char desc[24], uid_str[12], gid_str[12], key_str[12], thread_str[12], process_str[12], session_str[12];
	char *argv[9], *envp[3];
	key_serial_t session_serial;
	int ret;

	(void)aux;
	ret = user_keyrings_get(nullptr, &user_session);
	if (ret < 0)
		goto complete;

	snprintf(desc, sizeof(desc), "_req.%u", (unsigned int)target->serial);
	keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
				KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring)) {
		ret = (int)PTR_ERR(keyring);
		goto release_user_session;
	}
	ret = key_link(keyring, authkey);
	if (ret < 0)
		goto release_keyring;

	snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
	snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
	snprintf(key_str, sizeof(key_str), "%d", target->serial);
	snprintf(thread_str, sizeof(thread_str), "%d", key_serial(cred->thread_keyring));
	snprintf(process_str, sizeof(process_str), "%d", key_serial(cred->process_keyring));
	session_serial = cred->session_keyring ? cred->session_keyring->serial : user_session->serial;
	snprintf(session_str, sizeof(session_str), "%d", session_serial);

	argv[0] = (char *)"/sbin/request-key";
	argv[1] = rka->op;
	argv[2] = key_str;
	argv[3] = uid_str;
	argv[4] = gid_str;
	argv[5] = thread_str;
	argv[6] = process_str;
	argv[7] = session_str;
	argv[8] = nullptr;
	envp[0] = (char *)"HOME=/";
	envp[1] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[2] = nullptr;

	d.session = keyring;
	req = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, key_upcall_init, key_upcall_cleanup, &d);
	if (!req) {
		ret = -ENOMEM;
	} else {
		// Whatever the helper's exit status, what counts is the key.
		call_usermodehelper_exec(req, UMH_WAIT_PROC);
		ret = !key_flag(target, KEY_FLAG_UNDER_CONSTRUCTION) && key_validate(target) == 0 ? 0 : -ENOKEY;
	}

release_keyring:
	key_put(keyring);
release_user_session:
	key_put(user_session);
complete:
	complete_request_key(authkey, ret);
	return ret;
}

// Where a key made for the caller goes when no destination is given.
static int key_construct_dest_keyring(struct key **destination)
{
	const struct cred *cred = current_cred();
	struct key *dest = *destination;
	int ret;

	if (dest) {
		key_get(dest);
		return 0;
	}
	switch (cred->request_key_dest) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		if (cred->request_key_auth) {
			struct key *auth = cred->request_key_auth;
			down_read(&auth->sem);
			if (!key_flag(auth, KEY_FLAG_REVOKED) && request_key_auth_of(auth))
				dest = key_get(request_key_auth_of(auth)->destination);
			up_read(&auth->sem);
			if (dest) {
				*destination = dest;
				return 0;
			}
		}
		fallthrough;
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		dest = key_get(cred->thread_keyring);
		if (dest)
			break;
		fallthrough;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		dest = key_get(cred->process_keyring);
		if (dest)
			break;
		fallthrough;
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		dest = key_get(cred->session_keyring);
		if (dest)
			break;
		fallthrough;
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		ret = user_keyrings_get(nullptr, &dest);
		if (ret < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_USER_KEYRING:
		ret = user_keyrings_get(&dest, nullptr);
		if (ret < 0)
			return ret;
		break;
	default:
		BUG();
	}
	// A default destination must be writable by the caller as possessor.
	ret = key_task_permission(make_tagged_key(dest, true), cred, KEY_NEED_WRITE);
	if (ret < 0) {
		key_put(dest);
		return ret;
	}
	*destination = dest;
	return 0;
}

// Allocates the key to build, unless a concurrent request made it first:
// 0 with the new key, 1 with the one found.
static int key_construct_alloc(struct key_search_context *ctx, struct key *dest, unsigned long flags,
			       struct key_account *user, struct key **out)
{
	struct key_type *type = ctx->index_key.type;
	struct assoc_array_edit *edit = nullptr;
	struct key *key;
	tagged_key ref;
	u32 perm;
	int ret;

	mutex_lock(&user->cons_lock);
	perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
	if (type->read)
		perm |= KEY_POS_READ;
	if (type == &key_type_keyring || type->update)
		perm |= KEY_POS_WRITE;
	key = key_alloc(type, ctx->index_key.description, ctx->cred->fsuid, ctx->cred->fsgid, ctx->cred, perm, flags,
			nullptr);
	if (IS_ERR(key)) {
		mutex_unlock(&user->cons_lock);
		return (int)PTR_ERR(key);
	}
	set_bit(KEY_FLAG_UNDER_CONSTRUCTION, &key->flags);

	if (dest) {
		ret = key_link_lock_target(dest, &ctx->index_key);
		if (ret < 0) {
			mutex_unlock(&user->cons_lock);
			key_put(key);
			return ret;
		}
	}

	// The second search, against a concurrent request and instantiation.
	mutex_lock(&key_instantiation_mutex);
	rcu_read_lock();
	ref = process_keyrings_search(ctx);
	rcu_read_unlock();
	if (!IS_ERR(ref)) {
		struct key *found = tagged_key_ptr(ref);
		key_put(key);
		mutex_unlock(&key_instantiation_mutex);
		ret = 0;
		if (dest) {
			ret = key_link_prepare(dest, &found->index_key, &edit);
			if (ret == 0)
				ret = key_link_cycle_guard(dest, found);
			if (ret == 0)
				key_link_commit(dest, found, &edit);
			key_link_finish(dest, &found->index_key, edit);
		}
		mutex_unlock(&user->cons_lock);
		if (ret < 0) {
			key_put(found);
			return ret;
		}
		*out = found;
		return 1;
	}

	if (dest) {
		ret = key_link_prepare(dest, &ctx->index_key, &edit);
		if (ret < 0) {
			mutex_unlock(&key_instantiation_mutex);
			key_link_finish(dest, &ctx->index_key, edit);
			mutex_unlock(&user->cons_lock);
			key_put(key);
			return ret;
		}
		key_link_commit(dest, key, &edit);
	}
	mutex_unlock(&key_instantiation_mutex);
	if (dest)
		key_link_finish(dest, &ctx->index_key, edit);
	mutex_unlock(&user->cons_lock);
	*out = key;
	return 0;
}

static struct key *key_construct_and_link(struct key_search_context *ctx, const void *callout_info,
					  size_t callout_len, void *aux, struct key *dest, unsigned long flags)
{
	struct key_account *user;
	struct key *key = nullptr, *authkey;
	int ret;

	if (ctx->index_key.type == &key_type_keyring)
		return (struct key *)ERR_PTR(-EPERM);
	ret = key_construct_dest_keyring(&dest);
	if (ret < 0)
		return (struct key *)ERR_PTR(ret);
	user = key_account_get(ctx->cred->fsuid);
	if (!user) {
		key_put(dest);
		return (struct key *)ERR_PTR(-ENOMEM);
	}
	ret = key_construct_alloc(ctx, dest, flags, user, &key);
	key_account_release(user);
	if (ret < 0) {
		key_put(dest);
		return (struct key *)ERR_PTR(ret);
	}
	if (ret == 0) {
		authkey = key_auth_create(key, "create", callout_info, callout_len, dest);
		if (IS_ERR(authkey)) {
			ret = (int)PTR_ERR(authkey);
		} else {
			struct key_type *type = ctx->index_key.type;
			ret = type->request_key ? type->request_key(authkey, aux) : key_request_upcall(authkey, aux);
			WARN_ON(ret < 0 && !key_flag(authkey, KEY_FLAG_INVALIDATED));
			key_put(authkey);
		}
		if (ret < 0) {
			key_reject_and_link(key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, nullptr);
			key_put(dest);
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	key_put(dest);
	return key;
}

struct key *key_request_and_link(struct key_type *type, const char *description, struct key_tag *domain_tag,
				 const void *callout_info, size_t callout_len, void *aux, struct key *destination,
				 unsigned long flags)
{
	struct key_search_context ctx = {};
	struct key *key;
	tagged_key ref;
	int ret;

	ctx.index_key.type = type;
	ctx.index_key.domain_tag = domain_tag;
	ctx.index_key.description = description;
	ctx.index_key.prefix = (u32)strlen(description) & 0xffff;
	ctx.cred = current_cred();
	ctx.match.cmp = key_match_description;
	ctx.match.raw_data = description;
	ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
	ctx.flags = KEY_SEARCH_DO_STATE_CHECK | KEY_SEARCH_SKIP_EXPIRED | KEY_SEARCH_RECURSE;
	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}

	rcu_read_lock();
	ref = process_keyrings_search(&ctx);
	rcu_read_unlock();
	if (!IS_ERR(ref)) {
		key = tagged_key_ptr(ref);
		if (destination) {
			ret = key_task_permission(ref, ctx.cred, KEY_NEED_LINK);
			if (ret == 0)
				ret = key_link(destination, key);
			if (ret < 0) {
				key_put(key);
				key = (struct key *)ERR_PTR(ret);
			}
		}
	} else if (PTR_ERR(ref) != -EAGAIN) {
		key = (struct key *)ref;
	} else if (!callout_info) {
		key = (struct key *)ERR_PTR(-ENOKEY);
	} else {
		key = key_construct_and_link(&ctx, callout_info, callout_len, aux, destination, flags);
	}
	if (type->match_free)
		type->match_free(&ctx.match);
	return key;
}

struct key *request_key_tag(struct key_type *type, const char *description, struct key_tag *domain_tag,
			    const char *callout_info)
{
	struct key *key = key_request_and_link(type, description, domain_tag, callout_info,
					       callout_info ? strlen(callout_info) : 0, nullptr, nullptr, 0);
	if (!IS_ERR(key)) {
		int ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description, struct key_tag *domain_tag,
				     const void *callout_info, size_t callout_len, void *aux)
{
	struct key *key = key_request_and_link(type, description, domain_tag, callout_info, callout_len, aux,
					       nullptr, 0);
	if (!IS_ERR(key)) {
		int ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

struct key *request_key_rcu(struct key_type *type, const char *description, struct key_tag *domain_tag)
{
	struct key_search_context ctx = {};
	tagged_key ref;

	ctx.index_key.type = type;
	ctx.index_key.domain_tag = domain_tag;
	ctx.index_key.description = description;
	ctx.index_key.prefix = (u32)strlen(description) & 0xffff;
	ctx.cred = current_cred();
	ctx.match.cmp = key_match_description;
	ctx.match.raw_data = description;
	ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
	ctx.flags = KEY_SEARCH_DO_STATE_CHECK | KEY_SEARCH_SKIP_EXPIRED;
	ref = process_keyrings_search(&ctx);
	if (IS_ERR(ref))
		return (struct key *)ERR_PTR(PTR_ERR(ref) == -EAGAIN ? -ENOKEY : PTR_ERR(ref));
	return tagged_key_ptr(ref);
}
