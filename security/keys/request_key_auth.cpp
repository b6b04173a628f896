// Authorisation keys: the right to instantiate one key under construction,
// given to the helper that makes it.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/seq_file.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

static int request_key_auth_preparse(struct key_prep *prep)
{
	(void)prep;
	return 0;
}

static void request_key_auth_free_preparse(struct key_prep *prep) { (void)prep; }

static int request_key_auth_instantiate(struct key *key, struct key_prep *prep)
{
	// The pointer itself becomes the payload: key_auth_create passes its record as the data with a
	// length of 0, so nothing is copied and the key owns the record from here.
	rcu_assign_pointer(key->payload.rcu_data0, (void *)prep->data);
	return 0;
}

static void request_key_auth_free(struct request_key_auth *rka)
{
	key_put(rka->target);
	key_put(rka->destination);
	// The record may be only partly built: key_auth_create jumps here before cred is set when
	// copying the callout data fails or the caller's own authorisation is revoked.
	if (rka->cred)
		put_cred(rka->cred);
	kfree(rka->callout_info);
	kfree(rka);
}

static void request_key_auth_free_rcu(struct callback_head *head)
{
	request_key_auth_free(container_of(head, struct request_key_auth, rcu));
}

// Revoked or destroyed: the record goes after a grace period, so that a
// reader under RCU never sees it freed.
static void request_key_auth_detach(struct key *key)
{
	struct request_key_auth *rka = request_key_auth_of(key);

	// Serves as both revoke and destroy. Whichever runs first clears the pointer, so the later
	// call finds null and the record is queued for freeing only once.
	if (rka) {
		rcu_assign_pointer(key->payload.rcu_data0, nullptr);
		call_rcu(&rka->rcu, request_key_auth_free_rcu);
	}
}

static void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	const struct request_key_auth *rka = request_key_auth_of(key);

	seq_puts(m, "key:");
	seq_puts(m, key_description(key));
	// With target serial 0x1a2b, pid 42 and 10 bytes of callout data the line reads "key:1a2b
	// pid:42 ci:10".
	if (key_is_positive(key) && rka)
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const struct key *key, char *buffer, size_t buflen)
{
	const struct request_key_auth *rka = request_key_auth_of(key);

	// A null record means request_key_auth_detach has already run.
	if (!rka)
		return -EKEYREVOKED;
	if (buffer && buflen > 0)
		memcpy(buffer, rka->callout_info, buflen < rka->callout_len ? buflen : rka->callout_len);
	// The full length is returned even when less was copied: 10 bytes of callout data read into a
	// 4-byte buffer copy 4 and return 10, so a caller can size its buffer.
	return (long)rka->callout_len;
}

// Never in the registry: programs cannot name it.
struct key_type auth_key_type = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.flags = 0,
	.vet_description = nullptr,
	.preparse = request_key_auth_preparse,
	.free_preparse = request_key_auth_free_preparse,
	.instantiate = request_key_auth_instantiate,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = request_key_auth_detach,
	.destroy = request_key_auth_detach,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};
static_assert(sizeof(struct request_key_auth) == 40);

// Fills a record first and wraps it in a key last, so until instantiation succeeds each failure
// can undo the work through request_key_auth_free. Returns the new key or an ERR_PTR, never null.
struct key *key_auth_create(struct key *target, const char *op, const void *callout_info, size_t callout_len,
			    struct key *destination)
{
	const struct cred *cred = current_cred();
	struct request_key_auth *rka;
	struct key *authkey;
	char desc[20];
	int ret = -ENOMEM;

	rka = (struct request_key_auth *)kzalloc(sizeof(*rka), GFP_KERNEL);
	if (!rka)
		return (struct key *)ERR_PTR(-ENOMEM);
	if (callout_len) {
		rka->callout_info = kmemdup(callout_info, callout_len, GFP_KERNEL);
		if (!rka->callout_info)
			goto error_free;
	}
	rka->callout_len = callout_len;
	strscpy(rka->op, op, sizeof(rka->op));

	if (cred->request_key_auth) {
		// Answering a request itself: the construction is for the original requestor.
		struct key *auth = cred->request_key_auth;
		// The semaphore is held from the revocation check until cred and pid are copied. If pid
		// 100 asked for a key and its helper, pid 200, now requests another, the new record
		// carries 100, not 200.
		down_read(&auth->sem);
		if (key_flag(auth, KEY_FLAG_REVOKED) || !request_key_auth_of(auth)) {
			up_read(&auth->sem);
			ret = -EKEYREVOKED;
			goto error_free;
		}
		rka->cred = get_cred(request_key_auth_of(auth)->cred);
		rka->pid = request_key_auth_of(auth)->pid;
		up_read(&auth->sem);
	} else {
		rka->cred = get_cred(cred);
		rka->pid = current->pid;
	}
	// These references last as long as the record and are dropped in request_key_auth_free.
	rka->target = key_get(target);
	rka->destination = key_get(destination);

	// The target's serial in hex is the name key_auth_find searches for, so both formats must stay
	// the same: serial 63 gives "3f".
	snprintf(desc, sizeof(desc), "%x", target->serial);
	authkey = key_alloc(&auth_key_type, desc, cred->fsuid, cred->fsgid, cred,
			    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
			    KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	if (IS_ERR(authkey)) {
		ret = (int)PTR_ERR(authkey);
		goto error_free;
	}
	// On success the record belongs to authkey and must not be freed here.
	ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
	if (ret < 0) {
		key_put(authkey);
		goto error_free;
	}
	return authkey;

error_free:
	request_key_auth_free(rka);
	return (struct key *)ERR_PTR(ret);
}

// Looks through the calling process's keyrings for the authorisation key named after the target's
// serial. The caller gets the key or an ERR_PTR.
struct key *key_auth_find(key_serial_t target_serial)
{
	struct key_search_context ctx = {};
	char desc[20];
	tagged_key ref;
	struct key *authkey;

	snprintf(desc, sizeof(desc), "%x", target_serial);
	ctx.index_key.type = &auth_key_type;
	ctx.index_key.description = desc;
	ctx.index_key.prefix = (u32)strlen(desc);
	ctx.cred = current_cred();
	ctx.match.cmp = key_match_description;
	ctx.match.raw_data = desc;
	ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
	ctx.flags = KEY_SEARCH_DO_STATE_CHECK | KEY_SEARCH_RECURSE;
	rcu_read_lock();
	ref = process_keyrings_search(&ctx);
	rcu_read_unlock();
	// The search's -EAGAIN is turned into -ENOKEY; other errors pass through unchanged.
	if (IS_ERR(ref))
		return (struct key *)ERR_PTR(PTR_ERR(ref) == -EAGAIN ? -ENOKEY : PTR_ERR(ref));
	authkey = tagged_key_ptr(ref);
	// Checked again on the key that was found; the reference has to be dropped before the error is
	// returned.
	if (key_flag(authkey, KEY_FLAG_REVOKED)) {
		key_put(authkey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	return authkey;
}
