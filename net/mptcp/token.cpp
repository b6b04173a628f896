// The token table: every pending MP_CAPABLE request and every connection by
// its 32-bit token, so that a join finds its connection and tokens stay
// unique. Writers take a bucket's lock; readers walk under RCU and rely on
// the nulls markers to notice that an entry moved to another bucket.
#include "protocol.h"

#include <zelvo/mm.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/bug.h>
#include <net/sock.h>
#include <net/request_sock.h>

// Maps 32-bit tokens to pending requests and connections, kept in one bucket array with two chains
// per bucket and a shared chain_len. A token enters through mptcp_token_insert_request or
// mptcp_token_insert_connection, may pass from request to connection, and leaves through the
// matching remove function. These change a bucket only under its lock, while the lookups walk the
// connection chain under RCU alone. mptcp_token_table_init has to run before the rest, since they
// all index the array.
struct mptcp_token_bucket *mptcp_token_table;
unsigned int mptcp_token_mask;

namespace {

// The mask keeps the token's low bits: with a mask of 0xff, token 0x12345678 falls in bucket 0x78.
struct mptcp_token_bucket *mptcp_token_bucket_of(u32 token) { return &mptcp_token_table[token & mptcp_token_mask]; }

// Callers hold the bucket lock, so the chain can't change during the walk and no nulls value needs
// checking at its end.
struct mptcp_subflow_request *mptcp_token_find_request(const struct mptcp_token_bucket *t, u32 token)
{
	for (struct hlist_node *pos = READ_ONCE(t->req_chain.first); !is_a_nulls(pos); pos = READ_ONCE(pos->next)) {
		struct mptcp_subflow_request *req = container_of(pos, struct mptcp_subflow_request, token_node);
		if (req->token == token)
			return req;
	}
	return nullptr;
}

struct mptcp_sock *mptcp_token_find_connection(const struct mptcp_token_bucket *t, u32 token)
{
	for (struct hlist_node *pos = READ_ONCE(t->msk_chain.first); !is_a_nulls(pos); pos = READ_ONCE(pos->next)) {
		struct mptcp_sock *msk = mptcp_sk(container_of(pos, struct sock, skc_node));
		if (READ_ONCE(msk->token) == token)
			return msk;
	}
	return nullptr;
}

// Under the bucket lock: a token can't be given out here.
bool mptcp_token_bucket_busy(const struct mptcp_token_bucket *t, u32 token)
{
	// Zero is refused because mptcp_token_remove_connection writes it to mean that a connection
	// has no token. The length limit covers requests and connections together, since both are
	// counted in chain_len.
	if (!token || t->chain_len >= MPTCP_TOKEN_MAX_CHAIN_LEN)
		return true;
	return mptcp_token_find_request(t, token) || mptcp_token_find_connection(t, token);
}

} // namespace

int mptcp_token_table_init(void)
{
	unsigned int shift;

	mptcp_token_table = (struct mptcp_token_bucket *)alloc_system_hash_table(
		"MPTCP token", sizeof(struct mptcp_token_bucket), 0, 20, HASH_ZERO, &shift, &mptcp_token_mask, 0,
		64 * 1024);
	for (unsigned int i = 0; i <= mptcp_token_mask; i++) {
		spin_lock_init(&mptcp_token_table[i].lock);
		// Each chain ends in a marker holding its bucket's index. The lookups compare that value
		// with the slot they started from, so it has to equal the token's masked bits.
		INIT_HLIST_NULLS_HEAD(&mptcp_token_table[i].req_chain, i);
		INIT_HLIST_NULLS_HEAD(&mptcp_token_table[i].msk_chain, i);
	}
	return 0;
}

// The token is derived from the local key already in the request, so a clash can't be solved here
// by drawing another. On -EBUSY the request is not linked, and the caller has to choose a new key
// or give up.
int mptcp_token_insert_request(struct request_sock *req)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct mptcp_token_bucket *bucket;
	u32 token;

	mptcp_key_digest(subflow_req->local_key, &subflow_req->token, &subflow_req->idsn);
	token = subflow_req->token;
	bucket = mptcp_token_bucket_of(token);
	spin_lock_bh(&bucket->lock);
	if (mptcp_token_bucket_busy(bucket, token)) {
		spin_unlock_bh(&bucket->lock);
		return -EBUSY;
	}
	hlist_nulls_add_head_rcu(&subflow_req->token_node, &bucket->req_chain);
	bucket->chain_len++;
	spin_unlock_bh(&bucket->lock);
	return 0;
}

// Draws random keys until one yields a token that is free in a bucket with room, at most
// MPTCP_TOKEN_MAX_RETRIES times. After -EBUSY the subflow still holds the last key and token
// tried, but msk->token is untouched and nothing is linked.
int mptcp_token_insert_connection(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = subflow->conn;
	struct mptcp_sock *msk = mptcp_sk(sk);

	for (int retries = MPTCP_TOKEN_MAX_RETRIES; retries > 0; retries--) {
		get_random_bytes(&subflow->local_key, sizeof(subflow->local_key));
		mptcp_key_digest(subflow->local_key, &subflow->token, &subflow->idsn);

		struct mptcp_token_bucket *bucket = mptcp_token_bucket_of(subflow->token);
		spin_lock_bh(&bucket->lock);
		if (mptcp_token_bucket_busy(bucket, subflow->token)) {
			spin_unlock_bh(&bucket->lock);
			continue;
		}
		// The token is written before the node is published, so that a reader who reaches the
		// socket through the chain can match it.
		WRITE_ONCE(msk->token, subflow->token);
		hlist_nulls_add_head_rcu(&sk->skc_node, &bucket->msk_chain);
		bucket->chain_len++;
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, 1);
		spin_unlock_bh(&bucket->lock);
		return 0;
	}
	return -EBUSY;
}

// The token changes hands under one hold of the lock, so another insertion can't claim it in
// between. msk->token isn't written here: it must already equal the request's token, or later
// lookups will miss the connection.
void mptcp_token_move_to_connection(struct request_sock *req, struct sock *sk)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct mptcp_token_bucket *bucket = mptcp_token_bucket_of(subflow_req->token);

	sock_prot_inuse_add(sock_net(sk), sk->skc_prot, 1);
	spin_lock_bh(&bucket->lock);
	struct mptcp_subflow_request *pos = mptcp_token_find_request(bucket, subflow_req->token);
	if (!WARN_ON_ONCE(pos != subflow_req))
		hlist_nulls_del_init_rcu(&subflow_req->token_node);
	// The request's place in the count passes to the connection.
	hlist_nulls_add_head_rcu(&sk->skc_node, &bucket->msk_chain);
	spin_unlock_bh(&bucket->lock);
}

// Looks at connections only; a token held by a pending request gives false. No reference is taken,
// so the answer may be out of date once the read section ends.
bool mptcp_token_in_use(u32 token)
{
	struct mptcp_token_bucket *bucket = mptcp_token_bucket_of(token);
	unsigned long slot = token & mptcp_token_mask;
	bool found = false;

	rcu_read_lock();
again:
	struct hlist_node *pos;
	for (pos = READ_ONCE(bucket->msk_chain.first); !is_a_nulls(pos); pos = READ_ONCE(pos->next)) {
		if (READ_ONCE(mptcp_sk(container_of(pos, struct sock, skc_node))->token) == token) {
			found = true;
			goto out;
		}
	}
	// Ending on another bucket's marker means the walk followed a moved entry.
	if (get_nulls_value(pos) != slot)
		goto again;
out:
	rcu_read_unlock();
	return found;
}

// Finds the connection with this token in the given namespace and returns it with a reference,
// which the caller must drop. A match in another namespace is passed over.
struct mptcp_sock *mptcp_token_get_sock(struct net_namespace *net, u32 token)
{
	struct mptcp_token_bucket *bucket = mptcp_token_bucket_of(token);
	unsigned long slot = token & mptcp_token_mask;
	struct mptcp_sock *ret = nullptr;

	rcu_read_lock();
again:
	struct hlist_node *pos;
	for (pos = READ_ONCE(bucket->msk_chain.first); !is_a_nulls(pos); pos = READ_ONCE(pos->next)) {
		struct sock *sk = container_of(pos, struct sock, skc_node);
		struct mptcp_sock *msk = mptcp_sk(sk);

		if (READ_ONCE(msk->token) != token || sock_net(sk) != net)
			continue;
		// A count of zero means the socket is already being destroyed, so the token counts as not
		// found.
		if (!refcount_inc_not_zero(&sk->skc_refcnt))
			goto out;
		// The socket may have been freed and reused between the test and the reference.
		if (READ_ONCE(msk->token) != token || sock_net(sk) != net) {
			// The reference belongs to a socket that is no longer the one sought, so it is dropped
			// before the walk starts afresh.
			sock_put(sk);
			goto again;
		}
		ret = msk;
		goto out;
	}
	if (get_nulls_value(pos) != slot)
		goto again;
out:
	rcu_read_unlock();
	return ret;
}

// Walks the connections of one namespace across calls. s_slot is the bucket and s_num the number
// of entries already passed in it, counting those of other namespaces. With slot 5 and num 2, the
// first two entries of bucket 5 are skipped; if the third matches, it is returned and num becomes
// 3. The caller owns a reference to the result. At the end slot is one past the mask, so a further
// call returns null.
struct mptcp_sock *mptcp_token_iter_next(const struct net_namespace *net, long *s_slot, long *s_num)
{
	struct mptcp_sock *ret = nullptr;
	long slot, num = 0;

	// The resume position applies only to the first bucket, so the step to the next one clears it,
	// also when an empty bucket is skipped.
	for (slot = *s_slot; slot <= (long)mptcp_token_mask; *s_num = 0, slot++) {
		struct mptcp_token_bucket *bucket = &mptcp_token_table[slot];

		// Skip empty buckets without entering a read section.
		if (hlist_nulls_empty(&bucket->msk_chain))
			continue;

		rcu_read_lock();
		num = 0;
		for (struct hlist_node *pos = READ_ONCE(bucket->msk_chain.first); !is_a_nulls(pos);
		     pos = READ_ONCE(pos->next)) {
			struct sock *sk = container_of(pos, struct sock, skc_node);

			++num;
			if (sock_net(sk) != net)
				continue;
			if (num <= *s_num)
				continue;
			if (!refcount_inc_not_zero(&sk->skc_refcnt))
				continue;
			if (sock_net(sk) != net) {
				sock_put(sk);
				continue;
			}
			ret = mptcp_sk(sk);
			rcu_read_unlock();
			goto out;
		}
		rcu_read_unlock();
	}
	num = 0;
out:
	*s_slot = slot;
	*s_num = num;
	return ret;
}

void mptcp_token_remove_request(struct request_sock *req)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);

	// mptcp_token_move_to_connection unlinks with the init variant, so a request that became a
	// connection is seen as unhashed here and leaves the count alone.
	if (hlist_unhashed(&subflow_req->token_node))
		return;
	struct mptcp_token_bucket *bucket = mptcp_token_bucket_of(subflow_req->token);
	spin_lock_bh(&bucket->lock);
	struct mptcp_subflow_request *pos = mptcp_token_find_request(bucket, subflow_req->token);
	// Finding nothing under the lock is accepted silently, while another request under the same
	// token warns. The count drops only when a node was really unlinked.
	if (!WARN_ON_ONCE(pos && pos != subflow_req) && pos) {
		hlist_nulls_del_init_rcu(&subflow_req->token_node);
		bucket->chain_len--;
	}
	spin_unlock_bh(&bucket->lock);
}

void mptcp_token_remove_connection(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;

	// Makes a repeated call harmless: the in-use count and chain length go down once.
	if (sk_unhashed(sk))
		return;
	sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
	struct mptcp_token_bucket *bucket = mptcp_token_bucket_of(msk->token);
	spin_lock_bh(&bucket->lock);
	struct mptcp_sock *pos = mptcp_token_find_connection(bucket, msk->token);
	if (!WARN_ON_ONCE(pos && pos != msk) && pos) {
		hlist_nulls_del_init_rcu(&sk->skc_node);
		bucket->chain_len--;
	}
	spin_unlock_bh(&bucket->lock);
	// Cleared last, because both the bucket and the search above are derived from the token.
	WRITE_ONCE(msk->token, 0);
}
