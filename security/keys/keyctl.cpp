// The key system calls: add_key, request_key and the keyctl commands.
#include <zelvo/key.h>
#include <uapi/keyctl.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/task_work.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

// The longest payload add_key and instantiation take, and update's.
#define KEY_ADD_PAYLOAD_MAX 0xfffff
// Update takes at most 4096 bytes while add_key takes up to 1048575, so a key can be created with
// a payload larger than an update may supply.
#define KEY_UPDATE_PAYLOAD_MAX 4096
// Descriptions, restrictions and callout strings with their NUL.
#define KEY_STRING_MAX 4096

// Copies a type name into the caller's array and vets it, giving 0 or a negative errno. Each
// caller passes a 32-byte array, so the longest name that gets through has 31 characters.
static int key_type_from_user(char *type, const char __user *utype, size_t len)
{
	long ret = strncpy_from_user(type, utype, (long)len);

	if (ret < 0)
		return (int)ret;
	// strncpy_from_user returns the length without the NUL, or len itself when it met no NUL. With
	// len 32, a result of 0 is an empty name and 32 an unterminated one; both are refused.
	if (ret == 0 || ret >= (long)len)
		return -EINVAL;
	// Type names with a leading dot are closed to user space, much as dotted keyring names are in
	// key_add_key and keyctl_join_session_keyring.
	if (type[0] == '.')
		return -EPERM;
	// An accepted name already carries its own NUL, so this merely pins the last byte of the
	// array.
	type[len - 1] = '\0';
	return 0;
}

// The limit counts the NUL, so 4095 characters fit. Failure comes back as an error pointer, which
// callers must test with IS_ERR before they use or kfree the result.
static char *key_string_from_user(const char __user *s) { return strndup_user(s, KEY_STRING_MAX); }

// A kernel copy of a user payload; freed zeroed with key_payload_free.
static void *key_payload_from_user(const void __user *src, size_t len)
{
	// Callers come here for a nonzero len and otherwise keep a null payload. The memory may come
	// from vmalloc, so it must go back through kvfree_sensitive and not kfree.
	void *payload = kvmalloc(len, GFP_KERNEL);

	if (!payload)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(payload, src, len)) {
		// A failed copy may still have brought in part of the secret, so the buffer is wiped here
		// as well.
		kvfree_sensitive(payload, len);
		return ERR_PTR(-EFAULT);
	}
	return payload;
}

// Null is accepted so that exit paths can call this without a test. The len given must be the
// allocated size, as it sets how many bytes are zeroed.
static void key_payload_free(void *payload, size_t len)
{
	if (payload)
		kvfree_sensitive(payload, len);
}

// ---- add_key and request_key -----------------------------------------------------------

long key_add_key(const char __user *utype, const char __user *udesc, const void __user *upayload, size_t plen,
		 key_serial_t ringid)
{
	char type[32];
	char *description = nullptr;
	void *payload = nullptr;
	tagged_key keyring_ref, key_ref;
	long ret;

	// The size is bounded before anything is allocated, so a caller cannot make the kernel reserve
	// an arbitrary amount.
	if (plen > KEY_ADD_PAYLOAD_MAX)
		return -EINVAL;
	ret = key_type_from_user(type, utype, sizeof(type));
	if (ret < 0)
		return ret;
	if (udesc) {
		description = key_string_from_user(udesc);
		if (IS_ERR(description))
			return PTR_ERR(description);
		// An empty description is treated like an absent one: both reach key_create_or_update as
		// null.
		if (!*description) {
			kfree(description);
			description = nullptr;
		} else if (strncmp(type, "keyring", 7) == 0 && description[0] == '.') {
			// The comparison covers just the first seven characters, so a type whose name merely
			// begins with "keyring" falls under the dot rule too.
			ret = -EPERM;
			goto error;
		}
	}
	if (plen) {
		payload = key_payload_from_user(upayload, plen);
		if (IS_ERR(payload)) {
			ret = PTR_ERR(payload);
			// The error pointer must be dropped, because the exit path frees payload whenever it
			// is not null.
			payload = nullptr;
			goto error;
		}
	}
	// User memory has been read in full by now, so the failures above have no key reference to
	// release.
	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error;
	}
	key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF,
				       KEY_ALLOC_CHARGE);
	if (!IS_ERR(key_ref)) {
		// The serial is read while the reference is still held; after the put the key may be gone.
		ret = tagged_key_ptr(key_ref)->serial;
		tagged_key_put(key_ref);
	} else {
		ret = PTR_ERR(key_ref);
	}
	tagged_key_put(keyring_ref);
// Success falls through to here as well, so both kernel copies are released whatever the outcome.
error:
	key_payload_free(payload, plen);
	kfree(description);
	return ret;
}

// Returns the serial of the key that key_request_and_link yields, once its construction has ended.
// Resources are taken in the order description, callout string, destination, type, and the labels
// at the end release them in reverse, so a new step must keep to that order.
long key_request_key(const char __user *utype, const char __user *udesc, const char __user *ucallout,
		     key_serial_t destringid)
{
	char type[32];
	char *description, *callout_info = nullptr;
	size_t callout_len = 0;
	struct key_type *ktype;
	struct key *dest = nullptr, *key;
	long ret;

	ret = key_type_from_user(type, utype, sizeof(type));
	if (ret < 0)
		return ret;
	description = key_string_from_user(udesc);
	if (IS_ERR(description))
		return PTR_ERR(description);
	if (ucallout) {
		callout_info = key_string_from_user(ucallout);
		if (IS_ERR(callout_info)) {
			ret = PTR_ERR(callout_info);
			// Cleared so that the kfree at the exit is not handed an error pointer.
			callout_info = nullptr;
			goto error;
		}
		// The length leaves out the NUL. Without a callout string the pointer stays null and the
		// length 0.
		callout_len = strlen(callout_info);
	}
	// A zero id means that no destination was asked for, and dest stays null.
	if (destringid) {
		tagged_key ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(ref)) {
			ret = PTR_ERR(ref);
			goto error;
		}
		dest = tagged_key_ptr(ref);
	}
	ktype = key_type_find(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto error_dest;
	}
	key = key_request_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr, dest,
				   KEY_ALLOC_CHARGE);
	if (IS_ERR(key)) {
		ret = PTR_ERR(key);
	} else {
		// The key may still be under construction by someone else. Its serial is returned only if
		// the wait succeeds; otherwise the wait's error takes its place.
		ret = wait_for_key_construction(key, true);
		if (ret >= 0)
			ret = key->serial;
		key_put(key);
	}
	key_type_release(ktype);
error_dest:
	key_put(dest);
error:
	kfree(callout_info);
	kfree(description);
	return ret;
}

// ---- Commands --------------------------------------------------------------------------------

static long keyctl_get_keyring_id(key_serial_t id, int create)
{
	tagged_key ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
	long ret;

	if (IS_ERR(ref))
		return PTR_ERR(ref);
	ret = tagged_key_ptr(ref)->serial;
	tagged_key_put(ref);
	return ret;
}

// A null uname is legal and reaches session_keyring_join as a null name. A name that is given must
// not begin with a dot.
static long keyctl_join_session_keyring(const char __user *uname)
{
	char *name = nullptr;
	long ret;

	if (uname) {
		name = key_string_from_user(uname);
		if (IS_ERR(name))
			return PTR_ERR(name);
		if (name[0] == '.') {
			kfree(name);
			return -EPERM;
		}
	}
	ret = session_keyring_join(name);
	// kfree ignores null, so the unnamed case needs no test.
	kfree(name);
	return ret;
}

static long keyctl_update_key(key_serial_t id, const void __user *upayload, size_t plen)
{
	void *payload = nullptr;
	tagged_key ref;
	long ret;

	if (plen > KEY_UPDATE_PAYLOAD_MAX)
		return -EINVAL;
	// A zero plen leaves the payload null whatever upayload holds, and key_update decides whether
	// that is acceptable.
	if (plen) {
		payload = key_payload_from_user(upayload, plen);
		if (IS_ERR(payload))
			return PTR_ERR(payload);
	}
	ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	if (IS_ERR(ref)) {
		ret = PTR_ERR(ref);
	} else {
		ret = key_update(ref, payload, plen);
		tagged_key_put(ref);
	}
	key_payload_free(payload, plen);
	return ret;
}

static long keyctl_revoke_key(key_serial_t id)
{
	tagged_key ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	long ret = 0;

	// Either the write or the setattr right is enough to revoke. The second lookup is made just
	// for -EACCES; other errors are returned as they are.
	if (IS_ERR(ref) && PTR_ERR(ref) == -EACCES)
		ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	if (IS_ERR(ref))
		return PTR_ERR(ref);
	// KEY_FLAG_KEEP makes a key refuse to be revoked, and likewise to be invalidated, cleared or
	// given a timeout. The caller gets -EPERM and the key is left alone.
	if (key_flag(tagged_key_ptr(ref), KEY_FLAG_KEEP))
		ret = -EPERM;
	else
		key_revoke(tagged_key_ptr(ref));
	tagged_key_put(ref);
	return ret;
}

static long keyctl_invalidate_key(key_serial_t id)
{
	tagged_key ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
	long ret = 0;

	// An administrator who fails the ordinary lookup gets a second one, but may go on only if the
	// key is flagged KEY_FLAG_ROOT_MAY_INVALIDATE. Without that flag the first error is returned,
	// the same one a caller without the capability would see.
	if (IS_ERR(ref)) {
		long first = PTR_ERR(ref);
		if (!capable(CAP_SYS_ADMIN))
			return first;
		ref = lookup_user_key(id, 0, KEY_NEED_SYSADMIN);
		if (IS_ERR(ref))
			return PTR_ERR(ref);
		if (!key_flag(tagged_key_ptr(ref), KEY_FLAG_ROOT_MAY_INVALIDATE)) {
			tagged_key_put(ref);
			return first;
		}
	}
	if (key_flag(tagged_key_ptr(ref), KEY_FLAG_KEEP))
		ret = -EPERM;
	else
		key_invalidate(tagged_key_ptr(ref));
	tagged_key_put(ref);
	return ret;
}

static long keyctl_keyring_clear(key_serial_t ringid)
{
	tagged_key ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	long ret;

	if (IS_ERR(ref)) {
		long first = PTR_ERR(ref);
		if (!capable(CAP_SYS_ADMIN))
			return first;
		// The same override as in keyctl_invalidate_key, governed by KEY_FLAG_ROOT_MAY_CLEAR. This
		// lookup leaves out KEY_LOOKUP_CREATE, unlike the first one.
		ref = lookup_user_key(ringid, 0, KEY_NEED_SYSADMIN);
		if (IS_ERR(ref))
			return PTR_ERR(ref);
		if (!key_flag(tagged_key_ptr(ref), KEY_FLAG_ROOT_MAY_CLEAR)) {
			tagged_key_put(ref);
			return first;
		}
	}
	if (key_flag(tagged_key_ptr(ref), KEY_FLAG_KEEP))
		ret = -EPERM;
	else
		ret = keyring_clear(tagged_key_ptr(ref));
	tagged_key_put(ref);
	return ret;
}

static long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	tagged_key keyring_ref, key_ref;
	long ret;

	// Linking needs write permission on the keyring and, separately, the link right on the key.
	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		// The system call names the key first and the keyring second; key_link takes them the
		// other way round.
		ret = key_link(tagged_key_ptr(keyring_ref), tagged_key_ptr(key_ref));
		tagged_key_put(key_ref);
	}
	tagged_key_put(keyring_ref);
	return ret;
}

static long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	tagged_key keyring_ref, key_ref;
	long ret;

	keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		struct key *keyring = tagged_key_ptr(keyring_ref), *key = tagged_key_ptr(key_ref);
		// Unlinking is refused when both the keyring and the key are flagged. A flagged key can
		// still be taken out of an unflagged keyring, and an unflagged key out of a flagged
		// keyring.
		if (key_flag(keyring, KEY_FLAG_KEEP) && key_flag(key, KEY_FLAG_KEEP))
			ret = -EPERM;
		else
			ret = key_unlink(keyring, key);
		tagged_key_put(key_ref);
	}
	tagged_key_put(keyring_ref);
	return ret;
}

static long keyctl_keyring_move(key_serial_t id, key_serial_t from_id, key_serial_t to_id, unsigned int flags)
{
	tagged_key key_ref, from_ref, to_ref;
	long ret;

	// Unknown flag bits fail before any lookup, so key_move sees either 0 or KEY_MOVE_EXCLUSIVE.
	if (flags & ~KEY_MOVE_EXCLUSIVE)
		return -EINVAL;
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	// The source is looked up without KEY_LOOKUP_CREATE, unlike the destination: a keyring that
	// had yet to be made could not contain the key.
	from_ref = lookup_user_key(from_id, 0, KEY_NEED_WRITE);
	if (IS_ERR(from_ref)) {
		ret = PTR_ERR(from_ref);
		goto out_key;
	}
	to_ref = lookup_user_key(to_id, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(to_ref)) {
		ret = PTR_ERR(to_ref);
		goto out_from;
	}
	ret = key_move(tagged_key_ptr(key_ref), tagged_key_ptr(from_ref), tagged_key_ptr(to_ref), flags);
	tagged_key_put(to_ref);
// The labels drop the references in the reverse of the order key, source, destination, each
// entered with exactly the ones below it held.
out_from:
	tagged_key_put(from_ref);
out_key:
	tagged_key_put(key_ref);
	return ret;
}

// Looks a key up, or, when the caller may not, with the authority it holds over it.
static tagged_key keyctl_lookup_with_authority(key_serial_t id, unsigned long lflags, unsigned int need)
{
	tagged_key ref = lookup_user_key(id, lflags, need);

	if (IS_ERR(ref) && PTR_ERR(ref) == -EACCES) {
		struct key *authkey = key_auth_find(id);
		// When the caller holds no authority either, the error of key_auth_find replaces the
		// original -EACCES.
		if (IS_ERR(authkey))
			return (tagged_key)authkey;
		// The authorisation key serves as proof alone and is dropped at once. The second lookup
		// uses its own flags and need in place of the caller's lflags and need.
		key_put(authkey);
		ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_AUTH_TOKEN);
	}
	return ref;
}

// Writes "type;uid;gid;perm;description" and returns its length with the NUL. The length is
// returned even if the buffer is null or too small, so user space can ask for the size first.
static long keyctl_describe_key(key_serial_t id, char __user *buffer, size_t buflen)
{
	tagged_key ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	struct user_namespace *ns = current_user_ns();
	struct key *key;
	char *text;
	size_t textlen, desclen, total;
	long ret;

	// The same retry as keyctl_lookup_with_authority, except that a caller without authority gets
	// -EACCES and not the error of key_auth_find.
	if (IS_ERR(ref) && PTR_ERR(ref) == -EACCES) {
		struct key *authkey = key_auth_find(id);
		if (IS_ERR(authkey))
			return -EACCES;
		key_put(authkey);
		ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_AUTH_TOKEN);
	}
	if (IS_ERR(ref))
		return PTR_ERR(ref);
	key = tagged_key_ptr(ref);
	// Two signed ids need up to 11 characters each, the permissions 8, the separators 4 and the
	// NUL 1. That makes 35 of the 44 bytes added to the name, so snprintf does not truncate and
	// its result is the true length.
	textlen = strlen(key_type_of(key)->name) + 3 * 12 + 8;
	text = (char *)kmalloc(textlen, GFP_KERNEL);
	if (!text) {
		ret = -ENOMEM;
		goto out;
	}
	// The ids are translated into the caller's user namespace; the munged form gives an overflow
	// id where there is no mapping, so this step cannot fail.
	textlen = (size_t)snprintf(text, textlen, "%s;%d;%d;%08x;", key_type_of(key)->name,
				   (int)from_kuid_munged(ns, key->uid), (int)from_kgid_munged(ns, key->gid), key->perm);
	desclen = strlen(key_description(key)) + 1;
	total = textlen + desclen;
	ret = (long)total;
	// It is all or nothing. For type "user", ids 1000 and 1000 and description "abc", the prefix
	// has 24 characters and the total is 28; a 27-byte buffer is left untouched and 28 is still
	// returned.
	if (buffer && buflen >= total) {
		if (copy_to_user(buffer, text, textlen) || copy_to_user(buffer + textlen, key_description(key), desclen))
			ret = -EFAULT;
	}
	kfree(text);
out:
	tagged_key_put(ref);
	return ret;
}

static long keyctl_keyring_search(key_serial_t ringid, const char __user *utype, const char __user *udesc,
				  key_serial_t destringid)
{
	char type[32];
	char *description;
	struct key_type *ktype;
	tagged_key keyring_ref, dest_ref = nullptr, key_ref;
	long ret;

	ret = key_type_from_user(type, utype, sizeof(type));
	if (ret < 0)
		return ret;
	description = key_string_from_user(udesc);
	if (IS_ERR(description))
		return PTR_ERR(description);
	keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto out_desc;
	}
	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			dest_ref = nullptr;
			goto out_keyring;
		}
	}
	ktype = key_type_find(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto out_dest;
	}
	key_ref = keyring_search(keyring_ref, ktype, description, true);
	if (IS_ERR(key_ref)) {
		// -EAGAIN from the search is turned into -ENOKEY, as user space would otherwise read it as
		// an invitation to retry.
		ret = PTR_ERR(key_ref) == -EAGAIN ? -ENOKEY : PTR_ERR(key_ref);
		goto out_type;
	}
	ret = 0;
	// Finding the key took only the search right. Linking it elsewhere needs the link right on the
	// key itself, and if either the check or the link fails, the error is returned in place of the
	// serial.
	if (dest_ref) {
		ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
		if (ret == 0)
			ret = key_link(tagged_key_ptr(dest_ref), tagged_key_ptr(key_ref));
	}
	if (ret == 0)
		ret = tagged_key_ptr(key_ref)->serial;
	tagged_key_put(key_ref);
out_type:
	key_type_release(ktype);
out_dest:
	if (dest_ref)
		tagged_key_put(dest_ref);
out_keyring:
	tagged_key_put(keyring_ref);
out_desc:
	kfree(description);
	return ret;
}

// Runs the type's read method, which the caller must have checked is there. The buffer is kernel
// memory, so no fault on a user page is taken while the semaphore is held.
static long key_read_locked(struct key *key, char *buffer, size_t buflen)
{
	long ret;

	down_read(&key->sem);
	// Validity is tested under the semaphore on each attempt, because the key's state can change
	// between two passes of the loop in keyctl_read_key.
	ret = key_validate(key);
	if (ret == 0)
		ret = key_type_of(key)->read(key, buffer, buflen);
	up_read(&key->sem);
	return ret;
}

static long keyctl_read_key(key_serial_t id, char __user *buffer, size_t buflen)
{
	// The read right is not settled by this lookup; it is checked further down, where possession
	// can stand in for it.
	tagged_key ref = lookup_user_key(id, 0, KEY_NEED_DEFERRED);
	struct key *key;
	size_t work;
	long ret;

	// Whatever made the lookup fail, the caller is told -ENOKEY.
	if (IS_ERR(ref))
		return -ENOKEY;
	key = tagged_key_ptr(ref);
	ret = key_read_state(key);
	if (ret < 0)
		goto out;
	ret = key_task_permission(ref, current_cred(), KEY_NEED_READ);
	// A possessor reads what it holds even without the read bit.
	if (ret < 0 && !(ret == -EACCES && tagged_key_possessed(ref)))
		goto out;
	ret = -EOPNOTSUPP;
	if (!key_type_of(key)->read)
		goto out;
	// Without a usable buffer this is a size query: the read method gets a null buffer and its
	// result is returned directly.
	if (!buffer || !buflen) {
		ret = key_read_locked(key, nullptr, 0);
		goto out;
	}
	// A large buflen must not dictate the allocation, so above 4096 the first pass runs without a
	// buffer just to learn the size. With buflen 1000000 and a 6000-byte payload, pass one returns
	// 6000 and pass two allocates 6000 and copies.
	work = buflen <= KEY_STRING_MAX ? buflen : 0;
	for (;;) {
		char *tmp = nullptr;

		if (work) {
			tmp = (char *)kvmalloc(work, GFP_KERNEL);
			if (!tmp) {
				ret = -ENOMEM;
				goto out;
			}
		}
		ret = key_read_locked(key, tmp, work);
		// An error, an empty payload or one larger than the user's buffer ends the loop with
		// nothing copied. In the last case the result tells the caller how much room is needed.
		if (ret <= 0 || ret > (long)buflen) {
			if (tmp)
				kvfree_sensitive(tmp, work);
			goto out;
		}
		if ((size_t)ret > work) {
			// The payload grew, or the size was not known: try again with its size.
			if (tmp)
				kvfree_sensitive(tmp, work);
			// The new size is at most buflen, since larger results have already left the loop.
			work = (size_t)ret;
			continue;
		}
		// Here ret lies between 1 and work, so tmp is not null and the copy stays inside it.
		if (copy_to_user(buffer, tmp, (size_t)ret))
			ret = -EFAULT;
		kvfree_sensitive(tmp, work);
		goto out;
	}
out:
	tagged_key_put(ref);
	return ret;
}

static long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *cred = current_cred();
	struct key_account *newowner = nullptr, *zapowner = nullptr;
	kuid_t uid = make_kuid(ns, user);
	kgid_t gid = make_kgid(ns, group);
	struct key *key;
	tagged_key ref;
	long ret;

	// An id of -1 means no change. Any other id must map to something in the caller's user
	// namespace.
	if (user != (uid_t)-1 && !uid_valid(uid))
		return -EINVAL;
	if (group != (gid_t)-1 && !gid_valid(gid))
		return -EINVAL;
	// With nothing to change the call succeeds without looking the key up, so even an unknown id
	// gives 0.
	if (user == (uid_t)-1 && group == (gid_t)-1)
		return 0;
	ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(ref))
		return PTR_ERR(ref);
	key = tagged_key_ptr(ref);
	down_write(&key->sem);

	ret = -EACCES;
	{
		// Both tests run with the semaphore held for writing, so the ownership they compare
		// against is the one changed below. Giving the key to another uid takes CAP_SYS_ADMIN.
		bool new_uid = user != (uid_t)-1 && !uid_eq(uid, key->uid);
		// A group needs no privilege if it is already the key's group, the caller's fsgid or one
		// of its supplementary groups.
		bool new_gid = group != (gid_t)-1 && !gid_eq(gid, key->gid) && !gid_eq(gid, cred->fsgid) &&
			       !groups_search(cred->group_info, gid);
		if ((new_uid || new_gid) && !capable(CAP_SYS_ADMIN))
			goto out_unlock;
	}

	if (user != (uid_t)-1 && !uid_eq(uid, key->uid)) {
		ret = -ENOMEM;
		newowner = key_account_get(uid);
		if (!newowner)
			goto out_unlock;
		// Keys that were not charged to a quota change hands without a limit check and without
		// touching the charge counts.
		if (key_flag(key, KEY_FLAG_CHARGED)) {
			unsigned int maxkeys = key_maxkeys_of(uid), maxbytes = key_maxbytes_of(uid);
			unsigned int nbytes = (unsigned int)newowner->charged_bytes + key->quota_bytes;

			ret = -EDQUOT;
			// The last test catches a sum that wrapped: 0xfffffff0 charged bytes plus 0x20 gives
			// 0x10, which would pass the maxbytes test.
			if ((unsigned int)newowner->charged_keys + 1 > maxkeys || nbytes > maxbytes ||
			    nbytes < (unsigned int)newowner->charged_bytes) {
				// zapowner holds the account whose reference is to be dropped at the exit: the new
				// one if the quota refuses, the old one after the swap.
				zapowner = newowner;
				goto out_unlock;
			}
			newowner->charged_keys++;
			newowner->charged_bytes += key->quota_bytes;
			key->user->charged_keys--;
			key->user->charged_bytes -= key->quota_bytes;
		}
		atomic_dec(&key->user->owned_keys);
		atomic_inc(&newowner->owned_keys);
		// Any state other than 0 counts as instantiated here, negative ones included.
		if (key_read_state(key) != 0) {
			atomic_dec(&key->user->instantiated_keys);
			atomic_inc(&newowner->instantiated_keys);
		}
		zapowner = key->user;
		key->user = newowner;
		key->uid = uid;
	}
	if (group != (gid_t)-1)
		key->gid = gid;
	ret = 0;
out_unlock:
	up_write(&key->sem);
	// The account is released after the semaphore is dropped. The key itself stays referenced
	// until the put that follows.
	if (zapowner)
		key_account_release(zapowner);
	tagged_key_put(ref);
	return ret;
}

static long keyctl_setperm_key(key_serial_t id, u32 perm)
{
	tagged_key ref;
	struct key *key;
	long ret = -EACCES;

	if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
		return -EINVAL;
	ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(ref))
		return PTR_ERR(ref);
	key = tagged_key_ptr(ref);
	down_write(&key->sem);
	// Passing the setattr lookup is not enough: the caller must also own the key by fsuid or hold
	// CAP_SYS_ADMIN.
	if (uid_eq(key->uid, current_cred()->fsuid) || capable(CAP_SYS_ADMIN)) {
		key->perm = perm;
		ret = 0;
	}
	up_write(&key->sem);
	tagged_key_put(ref);
	return ret;
}

// Drops (or replaces) the authority the caller has assumed.
static long keyctl_change_authority(struct key *authkey)
{
	// Credentials are changed by editing a copy and committing it, so a failed allocation leaves
	// the current ones as they were.
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	key_put(new_cred->request_key_auth);
	// The new credentials take their own reference, so a caller that passes a key still has to put
	// the one it holds.
	new_cred->request_key_auth = key_get(authkey);
	return commit_creds(new_cred);
}

// The destination a helper names for the key it instantiates.
static long keyctl_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka, struct key **dest)
{
	*dest = nullptr;
	// Zero means no destination: it succeeds and leaves *dest null.
	if (ringid == 0)
		return 0;
	if (ringid > 0) {
		tagged_key ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(ref))
			return PTR_ERR(ref);
		*dest = tagged_key_ptr(ref);
		return 0;
	}
	if (ringid == KEY_SPEC_AUTH_KEY)
		return -EINVAL;
	// Only negative ids get this far. Those from KEY_SPEC_REQUESTOR_KEYRING up stand for the
	// destination recorded with the request. The extra reference lets callers put *dest in the
	// same way as one that was looked up.
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*dest = key_get(rka->destination);
		return 0;
	}
	return -ENOKEY;
}

// The authority over key id that the caller has assumed, or -EPERM.
static struct key *keyctl_assumed_authority(key_serial_t id)
{
	// The pointer is borrowed from the current credentials and no reference is taken. Callers must
	// not put it, nor use it after keyctl_change_authority has replaced those credentials.
	struct key *authkey = current_cred()->request_key_auth;
	struct request_key_auth *rka;

	if (!authkey)
		return (struct key *)ERR_PTR(-EPERM);
	rka = request_key_auth_of(authkey);
	// The authority covers one key, so assuming it for one id gives no right to instantiate
	// another.
	if (!rka || rka->target->serial != id)
		return (struct key *)ERR_PTR(-EPERM);
	return authkey;
}

// Both instantiate commands end here; a null from means that there is no payload. The caller must
// have assumed authority over id beforehand.
static long keyctl_instantiate_common(key_serial_t id, struct iov_iter *from, key_serial_t ringid)
{
	size_t plen = from ? iov_iter_count(from) : 0;
	struct request_key_auth *rka;
	struct key *authkey, *dest;
	void *payload = nullptr;
	long ret;

	if (plen > KEY_ADD_PAYLOAD_MAX)
		return -EINVAL;
	authkey = keyctl_assumed_authority(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	rka = request_key_auth_of(authkey);
	if (plen) {
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			return -ENOMEM;
		// A short copy counts as a fault, so a key is not instantiated from part of its payload.
		if (_copy_from_iter(payload, plen, from) != plen) {
			ret = -EFAULT;
			goto out;
		}
	}
	ret = keyctl_instantiation_keyring(ringid, rka, &dest);
	if (ret < 0)
		goto out;
	ret = key_instantiate_and_link(rka->target, payload, plen, dest, authkey);
	key_put(dest);
	// Success uses up the authority. After a failure it is kept, so the helper can try again or
	// reject the key.
	if (ret == 0)
		keyctl_change_authority(nullptr);
out:
	key_payload_free(payload, plen);
	return ret;
}

static long keyctl_instantiate_key(key_serial_t id, void __user *upayload, size_t plen, key_serial_t ringid)
{
	struct iov_iter from;
	int ret;

	// A null pointer or a zero length both mean instantiation without a payload; neither is an
	// error here.
	if (upayload && plen) {
		if (plen > KEY_ADD_PAYLOAD_MAX)
			return -EINVAL;
		ret = import_ubuf(ITER_SOURCE, upayload, plen, &from);
		if (ret < 0)
			return ret;
		return keyctl_instantiate_common(id, &from, ringid);
	}
	return keyctl_instantiate_common(id, nullptr, ringid);
}

static long keyctl_instantiate_key_iov(key_serial_t id, const struct iovec __user *uiov, unsigned int ioc,
				       key_serial_t ringid)
{
	// Vectors of up to eight segments fit on the stack. import_iovec may point iov at an allocated
	// array for longer ones, which is why iov is freed afterwards.
	struct iovec iovstack[8], *iov = iovstack;
	struct iov_iter from;
	ssize_t ret;

	// A null vector means no payload, even if the count given with it is not zero.
	if (!uiov)
		ioc = 0;
	if (ioc == 0)
		return keyctl_instantiate_common(id, nullptr, ringid);
	ret = import_iovec(ITER_SOURCE, uiov, ioc, 8, &iov, &from);
	if (ret < 0)
		return ret;
	ret = keyctl_instantiate_common(id, &from, ringid);
	kfree(iov);
	return ret;
}

static long keyctl_reject_key(key_serial_t id, unsigned int timeout, unsigned int error, key_serial_t ringid)
{
	struct key *authkey, *dest;
	long ret;

	// The value is kept as the key's error, so it must be a plausible errno. The restart codes are
	// excluded because the kernel uses them internally for interrupted system calls and they have
	// no meaning to user space.
	if (error < 1 || error > 4094 || error == ERESTARTSYS || error == ERESTARTNOINTR ||
	    error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
		return -EINVAL;
	authkey = keyctl_assumed_authority(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	ret = keyctl_instantiation_keyring(ringid, request_key_auth_of(authkey), &dest);
	if (ret < 0)
		return ret;
	ret = key_reject_and_link(request_key_auth_of(authkey)->target, timeout, error, dest, authkey);
	key_put(dest);
	// As with instantiation, rejecting the key ends the caller's authority over it.
	if (ret == 0)
		keyctl_change_authority(nullptr);
	return ret;
}

static long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	struct cred *new_cred;
	int ret, old = current_cred()->request_key_dest;

	// This value turns the call into a query: the current setting is returned and nothing is
	// altered.
	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old;
	switch (reqkey_defl) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		break;
	default:
		return -EINVAL;
	}
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = 0;
	// The thread and process choices have their keyring installed in the new credentials before
	// the setting is committed; the other choices need no such step.
	if (reqkey_defl == KEY_REQKEY_DEFL_THREAD_KEYRING)
		ret = cred_install_thread_keyring(new_cred);
	else if (reqkey_defl == KEY_REQKEY_DEFL_PROCESS_KEYRING)
		ret = cred_install_process_keyring(new_cred);
	if (ret < 0) {
		// The copy is thrown away, so neither the keyring nor the new default takes effect.
		abort_creds(new_cred);
		return ret;
	}
	new_cred->request_key_dest = (u8)reqkey_defl;
	commit_creds(new_cred);
	// Success returns the previous setting, which lets a caller restore it later.
	return old;
}

static long keyctl_set_timeout(key_serial_t id, unsigned int timeout)
{
	// A process with authority over the key may set its timeout without having the setattr right.
	tagged_key ref = keyctl_lookup_with_authority(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	long ret = 0;

	if (IS_ERR(ref))
		return PTR_ERR(ref);
	if (key_flag(tagged_key_ptr(ref), KEY_FLAG_KEEP))
		ret = -EPERM;
	else
		key_set_timeout(tagged_key_ptr(ref), timeout);
	tagged_key_put(ref);
	return ret;
}

static long keyctl_assume_authority(key_serial_t id)
{
	struct key *authkey;
	long ret;

	// Special negative ids are not accepted; the authority must be named by the key's real serial.
	if (id < 0)
		return -EINVAL;
	// Zero gives up whatever authority is currently assumed.
	if (id == 0)
		return keyctl_change_authority(nullptr);
	authkey = key_auth_find(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	ret = keyctl_change_authority(authkey);
	// On success the caller gets the serial of the authorisation key, not the id it passed in.
	if (ret == 0)
		ret = authkey->serial;
	key_put(authkey);
	return ret;
}

static long keyctl_get_security(key_serial_t id, char __user *buffer, size_t buflen)
{
	tagged_key ref = keyctl_lookup_with_authority(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	// The result is the label's length with its NUL, so it is 1 even when no buffer was given.
	long ret = 1;

	if (IS_ERR(ref))
		return PTR_ERR(ref);
	// No security module labels keys: the label is the empty string.
	if (buffer && buflen) {
		char nul = 0;
		if (copy_to_user(buffer, &nul, 1))
			ret = -EFAULT;
	}
	tagged_key_put(ref);
	return ret;
}

// Replaces the parent's session keyring with the caller's. The parent's credentials are not
// touched from here: a credential block carrying the keyring is queued as task work, to be handled
// by the parent itself.
static long keyctl_session_to_parent(void)
{
	struct task_struct *me = current, *parent;
	const struct cred *mycred, *pcred;
	struct callback_head *newwork, *oldwork;
	struct cred *cred;
	tagged_key ref;
	long ret;

	ref = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
	if (IS_ERR(ref))
		return PTR_ERR(ref);
	ret = -ENOMEM;
	// Allocation may sleep, so it is done before tasklist_lock is taken with interrupts off.
	cred = cred_alloc_zeroed();
	if (!cred)
		goto error_keyring;
	// The work item lives inside the credential block, which lets container_of get back from a
	// cancelled item to its block.
	newwork = &cred->rcu;
	cred->session_keyring = tagged_key_ptr(ref);
	// The reference now belongs to cred and goes when cred is put, so it must not be dropped a
	// second time.
	ref = nullptr;
	init_task_work(newwork, key_change_session_keyring);

	write_lock_irq(&tasklist_lock);
	parent = me->origin_parent;
	ret = -EPERM;
	oldwork = nullptr;
	// The parent must be an ordinary process: not pid 1, with an address space of its own kind and
	// a single thread.
	if (!parent || parent->pid <= 1 || !parent->mm || !thread_group_empty(parent))
		goto unlock;
	mycred = current_cred();
	pcred = __task_cred(parent);
	// If the parent already shares the keyring, the call succeeds with nothing queued, and the
	// unused cred is put below.
	ret = 0;
	if (mycred == pcred || mycred->session_keyring == pcred->session_keyring)
		goto unlock;
	ret = -EPERM;
	// All three of the parent's uids and gids must match the caller's effective ones. A caller
	// with euid 1000 whose parent has uid 1000 but euid 0 gets -EPERM.
	if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
	    !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
	    !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
		goto unlock;
	// Both session keyrings must belong to the caller's effective uid; a parent without one passes
	// this test.
	if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
	    !uid_eq(mycred->session_keyring->uid, mycred->euid))
		goto unlock;
	// A replacement still pending from an earlier call is withdrawn first, so two do not pile up
	// on the parent.
	oldwork = task_work_cancel_func(parent, key_change_session_keyring);
	ret = task_work_queue(parent, newwork, TASK_WORK_NOTIFY_RESUME);
	// Once queued, the work owns cred. Clearing newwork keeps the put below from releasing it.
	if (!ret)
		newwork = nullptr;
unlock:
	write_unlock_irq(&tasklist_lock);
	// Both credential blocks are put after the lock is released, with interrupts enabled again.
	if (oldwork)
		put_cred(container_of(oldwork, struct cred, rcu));
	if (newwork)
		put_cred(cred);
	return ret;

error_keyring:
	tagged_key_put(ref);
	return ret;
}

static long keyctl_restrict_keyring(key_serial_t id, const char __user *utype, const char __user *urestriction)
{
	char type[32];
	char *restriction = nullptr;
	tagged_key ref;
	long ret;

	ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	if (IS_ERR(ref))
		return PTR_ERR(ref);
	ret = -EINVAL;
	// Type and restriction go together: giving just one of them is -EINVAL. With neither,
	// keyring_restrict is called with two nulls.
	if (utype) {
		if (!urestriction)
			goto out;
		ret = key_type_from_user(type, utype, sizeof(type));
		if (ret < 0)
			goto out;
		restriction = key_string_from_user(urestriction);
		if (IS_ERR(restriction)) {
			ret = PTR_ERR(restriction);
			goto out;
		}
	} else if (urestriction) {
		goto out;
	}
	ret = keyring_restrict(ref, utype ? type : nullptr, restriction);
	kfree(restriction);
out:
	tagged_key_put(ref);
	return ret;
}

// Returns 2, the number of capability bytes known here, whatever the size of the buffer, so a
// caller can tell how many of its bytes carry information.
static long keyctl_capabilities(unsigned char __user *buffer, size_t buflen)
{
	static const unsigned char caps[2] = {
		KEYCTL_CAPS0_CAPABILITIES | KEYCTL_CAPS0_INVALIDATE | KEYCTL_CAPS0_RESTRICT_KEYRING | KEYCTL_CAPS0_MOVE,
		KEYCTL_CAPS1_NS_KEYRING_NAME | KEYCTL_CAPS1_NS_KEY_TAG,
	};
	static const unsigned char zeros[64] = {};

	if (buffer && buflen) {
		size_t n = buflen < sizeof(caps) ? buflen : sizeof(caps);
		if (copy_to_user(buffer, caps, n))
			return -EFAULT;
		// The rest of a larger buffer is zeroed, so capabilities unknown here read as absent. With
		// buflen 100, two bytes are copied and then chunks of 64 and 34 zeros.
		for (size_t off = n; off < buflen;) {
			size_t chunk = buflen - off < sizeof(zeros) ? buflen - off : sizeof(zeros);
			if (copy_to_user(buffer + off, zeros, chunk))
				return -EFAULT;
			off += chunk;
		}
	}
	return sizeof(caps);
}

// Picks the handler by option and casts the raw arguments to what it expects. Arguments that a
// command does not use are ignored.
long key_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_id((key_serial_t)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char __user *)arg2);
	case KEYCTL_UPDATE:
		return keyctl_update_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((key_serial_t)arg2);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((key_serial_t)arg2, (u32)arg3);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((key_serial_t)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((key_serial_t)arg2, (const char __user *)arg3, (const char __user *)arg4,
					     (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((key_serial_t)arg2, (void __user *)arg3, (size_t)arg4,
					      (key_serial_t)arg5);
	// Negating is rejecting with a fixed ENOKEY, so the keyring comes in arg4 here and in arg5 for
	// KEYCTL_REJECT.
	case KEYCTL_NEGATE:
		return keyctl_reject_key((key_serial_t)arg2, (unsigned int)arg3, ENOKEY, (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((key_serial_t)arg2, (unsigned int)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((key_serial_t)arg2);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	case KEYCTL_REJECT:
		return keyctl_reject_key((key_serial_t)arg2, (unsigned int)arg3, (unsigned int)arg4,
					 (key_serial_t)arg5);
	case KEYCTL_INSTANTIATE_IOV:
		return keyctl_instantiate_key_iov((key_serial_t)arg2, (const struct iovec __user *)arg3,
						  (unsigned int)arg4, (key_serial_t)arg5);
	case KEYCTL_INVALIDATE:
		return keyctl_invalidate_key((key_serial_t)arg2);
	// The query is not supported, but a nonzero arg3 is reported as -EINVAL first.
	case KEYCTL_PKEY_QUERY:
		return arg3 != 0 ? -EINVAL : -EOPNOTSUPP;
	case KEYCTL_RESTRICT_KEYRING:
		return keyctl_restrict_keyring((key_serial_t)arg2, (const char __user *)arg3,
					       (const char __user *)arg4);
	case KEYCTL_MOVE:
		return keyctl_keyring_move((key_serial_t)arg2, (key_serial_t)arg3, (key_serial_t)arg4,
					   (unsigned int)arg5);
	case KEYCTL_CAPABILITIES:
		return keyctl_capabilities((unsigned char __user *)arg2, (size_t)arg3);
	default:
		return -EOPNOTSUPP;
	}
}

// The three entry points take their arguments from the saved registers, starting at gpr[3], and
// leave all checking to the functions they call.
long sys_add_key(struct pt_regs *regs)
{
	return key_add_key((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4],
			   (const void __user *)regs->gpr[5], (size_t)regs->gpr[6], (key_serial_t)regs->gpr[7]);
}

long sys_request_key(struct pt_regs *regs)
{
	return key_request_key((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4],
			       (const char __user *)regs->gpr[5], (key_serial_t)regs->gpr[6]);
}

// The option is narrowed to int, while the other four go through at full width for key_keyctl to
// cast.
long sys_keyctl(struct pt_regs *regs)
{
	return key_keyctl((int)regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7]);
}
