// TLS handshakes for kernel consumers: the request's parameters, the accept
// reply that hands them to the agent, and the result passed back.
#include <net/handshake.h>
#include <net/genetlink.h>
#include <net/sock.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/key.h>
#include <zelvo/module.h>
#include <zelvo/net.h>

// Has a user-space agent carry out TLS handshakes on sockets that kernel code owns. A public hello
// call picks the message type, the authentication mode and a fill routine; the shared path
// allocates a request, writes the parameters into its private area and submits it. When an agent
// accepts, the reply callback links the request's keyring and sends the parameters over generic
// netlink. When the agent reports back, the done callback stores the peer identities and calls the
// consumer. A zero status also sets the session bit, which the close call later clears to send one
// closing alert.
static int tls_accept_reply(struct handshake_request *req, struct genl_info *info, int fd);
static void tls_done(struct handshake_request *req, unsigned int status, struct genl_info *info);

// hp_privsize makes handshake_req_alloc reserve a struct tls_request behind the generic request,
// so both are freed together and no hp_destroy is needed.
static const struct handshake_protocol tls_handshake_proto = {
	.hp_handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD,
	.hp_privsize = sizeof(struct tls_request),
	.hp_flags = 1UL << HANDSHAKE_F_PROTO_NOTIFY,
	.hp_accept = tls_accept_reply,
	.hp_done = tls_done,
	.hp_destroy = nullptr,
};

static void tls_done(struct handshake_request *req, unsigned int status, struct genl_info *info)
{
	auto *treq = (struct tls_request *)handshake_req_private(req);
	key_serial_t peerid = TLS_NO_PEERID;

	// Without a message there is nothing to parse, and the consumer gets TLS_NO_PEERID.
	if (info) {
		const struct nlmsghdr *nlh = info->nlh;
		int len = (int)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HEADER_LEN;
		const auto *head = (const struct nlattr *)((const u8 *)nlh + NLMSG_HDRLEN + GENL_HEADER_LEN);
		const struct nlattr *nla;
		unsigned int count = 0, i = 0;
		int rem;

		nla_for_each_attr(nla, head, len, rem)
			if (nla_type(nla) == HANDSHAKE_A_DONE_REMOTE_AUTH)
				count++;
		// The first walk only counts, so that the stored number can be capped: with
		// TLS_MAX_PEERIDS + 2 identities in the message the second walk stops after
		// TLS_MAX_PEERIDS and stays inside th_peerid. With none, array and count keep their
		// submitted values.
		if (count) {
			treq->th_num_peerids = min(count, (unsigned int)TLS_MAX_PEERIDS);
			nla_for_each_attr(nla, head, len, rem) {
				if (nla_type(nla) != HANDSHAKE_A_DONE_REMOTE_AUTH)
					continue;
				if (i >= treq->th_num_peerids)
					break;
				treq->th_peerid[i++] = (key_serial_t)nla_get_u32(nla);
			}
			peerid = treq->th_peerid[0];
		}
	}
	// Set before the consumer runs, so a close from inside its callback already sees the session.
	if (!status)
		set_bit(HANDSHAKE_F_REQ_SESSION, &req->hr_flags);
	// The agent's status is positive and is passed on as a negative errno: 13 becomes -13.
	treq->th_consumer_done(treq->th_consumer_data, -(int)status, peerid);
}

// The agent's process keyring gets the request's keyring, so the agent
// can reach the keys the request names.
static int tls_keyring_link(const struct tls_request *treq)
{
	tagged_key process_ref, ref;
	struct key *process_keyring, *keyring;
	int ret;

	if (treq->th_keyring == TLS_NO_KEYRING)
		return 0;
	// Resolved for the current task, so this must run in the agent's context. KEY_LOOKUP_CREATE
	// makes the keyring if the agent has none yet.
	process_ref = lookup_user_key(KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(process_ref))
		return (int)PTR_ERR(process_ref);
	process_keyring = tagged_key_ptr(process_ref);
	ref = lookup_user_key(treq->th_keyring, 0, KEY_NEED_LINK);
	if (IS_ERR(ref)) {
		// The first lookup's reference must go on this path too.
		key_put(process_keyring);
		return (int)PTR_ERR(ref);
	}
	keyring = tagged_key_ptr(ref);
	ret = key_link(process_keyring, keyring);
	key_put(keyring);
	key_put(process_keyring);
	return ret;
}

static int tls_put_x509(struct sk_buff *msg, const struct tls_request *treq)
{
	struct nlattr *entry;

	// With neither key set the nest is left out. With just one set both attributes are sent, the
	// other carrying its TLS_NO_ value.
	if (treq->th_certificate == TLS_NO_CERT && treq->th_privkey == TLS_NO_PRIVKEY)
		return 0;
	entry = nla_open_nest(msg, HANDSHAKE_A_ACCEPT_CERTIFICATE);
	if (!entry)
		return -EMSGSIZE;
	if (nla_put_s32(msg, HANDSHAKE_A_X509_CERT, treq->th_certificate) < 0 ||
	    nla_put_s32(msg, HANDSHAKE_A_X509_PRIVKEY, treq->th_privkey) < 0) {
		// Cuts the half-written nest off the message again.
		nla_drop_nest(msg, entry);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, entry);
	return 0;
}

static int tls_put_reply(struct sk_buff *msg, const struct tls_request *treq, int fd)
{
	if (nla_put_s32(msg, HANDSHAKE_A_ACCEPT_SOCKFD, fd) < 0 ||
	    nla_put_u32(msg, HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, (u32)treq->th_type) < 0)
		return -EMSGSIZE;
	// Name and timeout are optional: a null name or a zero timeout sends no attribute.
	if (treq->th_peername && nla_put_string(msg, HANDSHAKE_A_ACCEPT_PEERNAME, treq->th_peername) < 0)
		return -EMSGSIZE;
	if (treq->th_timeout_ms && nla_put_u32(msg, HANDSHAKE_A_ACCEPT_TIMEOUT, treq->th_timeout_ms) < 0)
		return -EMSGSIZE;
	if (nla_put_u32(msg, HANDSHAKE_A_ACCEPT_AUTH_MODE, (u32)treq->th_auth_mode) < 0)
		return -EMSGSIZE;
	switch (treq->th_auth_mode) {
	case HANDSHAKE_AUTH_PSK:
		for (unsigned int i = 0; i < treq->th_num_peerids; i++)
			if (nla_put_s32(msg, HANDSHAKE_A_ACCEPT_PEER_IDENTITY, treq->th_peerid[i]) < 0)
				return -EMSGSIZE;
		break;
	case HANDSHAKE_AUTH_X509:
		return tls_put_x509(msg, treq);
	}
	return 0;
}

static int tls_accept_reply(struct handshake_request *req, struct genl_info *info, int fd)
{
	auto *treq = (struct tls_request *)handshake_req_private(req);
	struct sk_buff *msg;
	void *hdr;
	int ret;

	// Done before the message is allocated, so a failure here has nothing to free.
	ret = tls_keyring_link(treq);
	if (ret < 0)
		return ret;
	msg = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	hdr = handshake_genl_put(msg, info);
	if (!hdr || tls_put_reply(msg, treq, fd) < 0) {
		kfree_skb(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	// The send consumes msg whether or not it succeeds, so it is not freed afterwards.
	ret = nlmsg_unicast(info->net->genetlink_sock, msg, info->portid);
	return ret > 0 ? 0 : ret;
}

static void tls_setup_request(struct tls_request *treq, const struct tls_hello_args *args)
{
	treq->th_consumer_done = args->ta_done;
	treq->th_consumer_data = args->ta_data;
	// Only the pointer is kept, and tls_put_reply reads it when an agent accepts, so the string
	// must outlive the hello call.
	treq->th_peername = args->ta_peername;
	treq->th_timeout_ms = args->ta_timeout_ms;
	treq->th_keyring = args->ta_keyring;
	treq->th_num_peerids = 0;
	treq->th_certificate = TLS_NO_CERT;
	treq->th_privkey = TLS_NO_PRIVKEY;
}

// Allocates, fills through fill and submits one TLS request.
static int tls_hello(const struct tls_hello_args *args, gfp_t flags, int type, int auth,
		     void (*fill)(struct tls_request *, const struct tls_hello_args *))
{
	struct handshake_request *req = handshake_req_alloc(&tls_handshake_proto, flags);
	struct tls_request *treq;

	if (!req)
		return -ENOMEM;
	treq = (struct tls_request *)handshake_req_private(req);
	tls_setup_request(treq, args);
	treq->th_type = type;
	treq->th_auth_mode = auth;
	// Runs after tls_setup_request, which would otherwise reset the certificate, key and identity
	// count that fill stores.
	if (fill)
		fill(treq, args);
	// The request belongs to handshake_req_submit from here; it frees it on failure, so no cleanup
	// follows.
	return handshake_req_submit(args->ta_sock, req, flags);
}

static void tls_fill_x509(struct tls_request *treq, const struct tls_hello_args *args)
{
	treq->th_certificate = args->ta_my_cert;
	treq->th_privkey = args->ta_my_privkey;
}

static void tls_fill_psk_all(struct tls_request *treq, const struct tls_hello_args *args)
{
	for (unsigned int i = 0; i < args->ta_num_peerids; i++)
		treq->th_peerid[i] = args->ta_my_peerids[i];
	treq->th_num_peerids = args->ta_num_peerids;
}

static void tls_fill_psk_one(struct tls_request *treq, const struct tls_hello_args *args)
{
	// Only the first identity is used on the server side, whatever ta_num_peerids says.
	treq->th_peerid[0] = args->ta_my_peerids[0];
	treq->th_num_peerids = 1;
}

int tls_client_hello_anon(const struct tls_hello_args *args, gfp_t flags)
{
	return tls_hello(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_UNAUTH, nullptr);
}
EXPORT_SYMBOL(tls_client_hello_anon);

int tls_client_hello_x509(const struct tls_hello_args *args, gfp_t flags)
{
	return tls_hello(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_X509, tls_fill_x509);
}
EXPORT_SYMBOL(tls_client_hello_x509);

int tls_client_hello_psk(const struct tls_hello_args *args, gfp_t flags)
{
	// tls_fill_psk_all copies without a bound of its own, so the count must lie in
	// 1..TLS_MAX_PEERIDS before it runs.
	if (!args->ta_num_peerids || args->ta_num_peerids > TLS_MAX_PEERIDS)
		return -EINVAL;
	return tls_hello(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_PSK, tls_fill_psk_all);
}
EXPORT_SYMBOL(tls_client_hello_psk);

int tls_server_hello_x509(const struct tls_hello_args *args, gfp_t flags)
{
	return tls_hello(args, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_X509, tls_fill_x509);
}
EXPORT_SYMBOL(tls_server_hello_x509);

int tls_server_hello_psk(const struct tls_hello_args *args, gfp_t flags)
{
	return tls_hello(args, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_PSK, tls_fill_psk_one);
}
EXPORT_SYMBOL(tls_server_hello_psk);

bool tls_handshake_cancel(struct sock *sk) { return handshake_req_cancel(sk); }
EXPORT_SYMBOL(tls_handshake_cancel);

void tls_handshake_close(struct socket *sock)
{
	struct handshake_request *req = handshake_req_hash_lookup(sock->sk);

	// Test and clear in one step: a second close finds the bit gone and sends no second alert.
	if (req && test_and_clear_bit(HANDSHAKE_F_REQ_SESSION, &req->hr_flags))
		tls_alert_send(sock, TLS_ALERT_LEVEL_WARNING, TLS_ALERT_DESC_CLOSE_NOTIFY);
}
EXPORT_SYMBOL(tls_handshake_close);
