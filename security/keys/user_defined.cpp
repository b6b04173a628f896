// The "user" and "logon" key types: an opaque blob from user space, which
// "user" keys hand back and "logon" keys never do.
#include <zelvo/key.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/seq_file.h>
#include <zelvo/rcupdate.h>

// The longest payload a "user" or "logon" key takes.
#define USER_PAYLOAD_MAX 32767

// Checks the blob and copies it into one allocation, header and data together, which stays with
// prep until a key takes it over.
int user_preparse(struct key_prep *prep)
{
	struct user_payload *upayload;
	size_t data_len = prep->data_len;

	// Empty payloads are refused, and the upper limit keeps the length within the u16 stored
	// below: 32767 passes, 32768 gives -EINVAL.
	if (data_len == 0 || data_len > USER_PAYLOAD_MAX || !prep->data)
		return -EINVAL;
	upayload = (struct user_payload *)kmalloc(sizeof(*upayload) + data_len, GFP_KERNEL);
	if (!upayload)
		return -ENOMEM;
	prep->quota_bytes = data_len;
	prep->payload.data[0] = upayload;
	upayload->data_len = (u16)data_len;
	memcpy(upayload->data, prep->data, data_len);
	return 0;
}

void user_free_preparse(struct key_prep *prep) { kfree_sensitive(prep->payload.data[0]); }

static void user_free_payload_rcu(struct callback_head *head)
{
	kfree_sensitive(container_of(head, struct user_payload, rcu));
}

// Swaps in the payload built by user_preparse. The quota is reserved first, so a refusal leaves
// the key's payload and expiry as they were.
int user_update(struct key *key, struct key_prep *prep)
{
	struct user_payload *old = nullptr;
	int ret = key_payload_reserve(key, prep->data_len);

	if (ret < 0)
		return ret;
	key->expiry = prep->expiry;
	// Only a positive key has an old payload to free; for any other, the slot is not treated as a
	// payload pointer.
	if (key_is_positive(key))
		old = (struct user_payload *)key->payload.data[0];
	rcu_assign_pointer(key->payload.rcu_data0, prep->payload.data[0]);
	// The key owns the new payload now; clearing the slot keeps user_free_preparse from freeing it
	// as well.
	prep->payload.data[0] = nullptr;
	if (old)
		call_rcu(&old->rcu, user_free_payload_rcu);
	return 0;
}

void user_revoke(struct key *key)
{
	struct user_payload *upayload = (struct user_payload *)key->payload.data[0];

	(void)key_payload_reserve(key, 0);
	if (upayload) {
		// Unpublished before it is queued, so new readers find null while earlier ones finish
		// within the grace period.
		rcu_assign_pointer(key->payload.rcu_data0, nullptr);
		call_rcu(&upayload->rcu, user_free_payload_rcu);
	}
}

// Frees at once, without a grace period, unlike update and revoke. After a revoke the pointer is
// null and nothing is left to free.
void user_destroy(struct key *key) { kfree_sensitive(key->payload.data[0]); }

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key_description(key));
	// A positive key "foo" with a data_len of 5 shows as "foo: 5"; other keys show the description
	// alone.
	if (key_is_positive(key))
		seq_printf(m, ": %u", key->data_len);
}

long user_read(const struct key *key, char *buffer, size_t buflen)
{
	const struct user_payload *upayload = (const struct user_payload *)key->payload.data[0];
	long ret = upayload->data_len;

	// Copies no more than the buffer holds but returns the whole length: a 10-byte payload and a
	// 4-byte buffer copy 4 and return 10.
	if (buffer && buflen > 0)
		memcpy(buffer, upayload->data, buflen < upayload->data_len ? buflen : upayload->data_len);
	return ret;
}

int logon_check_description(const char *description)
{
	const char *p = strchr(description, ':');

	// Demands a non-empty prefix before the first colon: "abc" and ":abc" are refused, "a:"
	// passes.
	return !p || p == description ? -EINVAL : 0;
}

struct key_type key_type_user = {
	.name = "user",
	.def_datalen = 0,
	.flags = 0,
	.vet_description = nullptr,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};

// Shares its payload handling with "user"; the null read is what withholds the data, and
// descriptions need a prefix.
struct key_type key_type_logon = {
	.name = "logon",
	.def_datalen = 0,
	.flags = 0,
	.vet_description = logon_check_description,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = nullptr,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};
