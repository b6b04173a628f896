/*
 * Handshake upcalls: a kernel consumer that needs TLS on a connected
 * stream socket hands the socket to a user-space agent over the
 * "handshake" generic netlink family and is called back with the result.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/rhashtable.h>
#include <zelvo/gfp.h>
#include <uapi/handshake.h>

struct sock;
struct socket;
struct sk_buff;
struct msghdr;
struct cmsghdr;
struct genl_info;
struct net_namespace;
#include <zelvo/key.h>

#define TLS_NO_KEYRING 0
#define TLS_NO_PEERID 0
#define TLS_NO_CERT 0
#define TLS_NO_PRIVKEY 0
#define TLS_MAX_PEERIDS 5

struct handshake_request;

/* One per handler kind; constant. */
struct handshake_protocol {
	int hp_handler_class;
	size_t hp_privsize;
	unsigned long hp_flags;
	int (*hp_accept)(struct handshake_request *req, struct genl_info *info, int fd);
	void (*hp_done)(struct handshake_request *req, unsigned int status, struct genl_info *info);
	void (*hp_destroy)(struct handshake_request *req);
};

/* hp_flags: new requests are announced to the handler class's group. */
#define HANDSHAKE_F_PROTO_NOTIFY 0

/* hr_flags */
#define HANDSHAKE_F_REQ_COMPLETED 0
#define HANDSHAKE_F_REQ_SESSION 1

struct handshake_request {
	struct list_head hr_list;
	struct rhash_head hr_rhash;
	unsigned long hr_flags;
	const struct handshake_protocol *hr_proto;
	struct sock *hr_sk;
	void (*hr_odestruct)(struct sock *sk);
	/* The protocol's private area follows. */
	char hr_priv[] __attribute__((aligned(8)));
};

/* Per namespace. */
struct handshake_netns {
	spinlock_t hn_lock;
	int hn_pending;
	int hn_pending_max;
	struct list_head hn_requests;
	unsigned long hn_flags;
};

/* hn_flags: the namespace is going away. */
#define HANDSHAKE_F_NET_DRAINING 0

typedef void (*tls_done_func_t)(void *data, int status, key_serial_t peerid);

/* The TLS protocol's private area. */
struct tls_request {
	tls_done_func_t th_consumer_done;
	void *th_consumer_data;
	int th_type;
	unsigned int th_timeout_ms;
	int th_auth_mode;
	const char *th_peername;
	key_serial_t th_keyring;
	key_serial_t th_certificate;
	key_serial_t th_privkey;
	unsigned int th_num_peerids;
	key_serial_t th_peerid[TLS_MAX_PEERIDS];
};

/* What a consumer fills in to start a handshake. */
struct tls_hello_args {
	struct socket *ta_sock;
	tls_done_func_t ta_done;
	void *ta_data;
	const char *ta_peername;
	unsigned int ta_timeout_ms;
	key_serial_t ta_keyring;
	key_serial_t ta_my_cert;
	key_serial_t ta_my_privkey;
	unsigned int ta_num_peerids;
	key_serial_t ta_my_peerids[TLS_MAX_PEERIDS];
};

/* Consumer side. */
struct handshake_request *handshake_req_alloc(const struct handshake_protocol *proto, gfp_t flags);
void *handshake_req_private(struct handshake_request *req);
int handshake_req_submit(struct socket *sock, struct handshake_request *req, gfp_t flags);
bool handshake_req_cancel(struct sock *sk);
void *handshake_genl_put(struct sk_buff *msg, struct genl_info *info);

int tls_client_hello_anon(const struct tls_hello_args *args, gfp_t flags);
int tls_client_hello_x509(const struct tls_hello_args *args, gfp_t flags);
int tls_client_hello_psk(const struct tls_hello_args *args, gfp_t flags);
int tls_server_hello_x509(const struct tls_hello_args *args, gfp_t flags);
int tls_server_hello_psk(const struct tls_hello_args *args, gfp_t flags);
bool tls_handshake_cancel(struct sock *sk);
void tls_handshake_close(struct socket *sock);

void tls_alert_recv(const struct sock *sk, const struct msghdr *msg, u8 *level, u8 *description);
u8 tls_get_record_type(const struct sock *sk, const struct cmsghdr *cmsg);

/* Inside the upcall: the netlink side calls into the request table. */
struct handshake_netns *handshake_pernet(struct net_namespace *net);
struct handshake_request *handshake_req_next(struct handshake_netns *hn, int handler_class);
struct handshake_request *handshake_req_hash_lookup(struct sock *sk);
void handshake_complete(struct handshake_request *req, unsigned int status, struct genl_info *info);
int handshake_req_hash_init(void);
void handshake_req_hash_destroy(void);
int handshake_genl_notify(struct net_namespace *net, const struct handshake_protocol *proto, gfp_t flags);
int tls_alert_send(struct socket *sock, u8 level, u8 description);

/* Requests one namespace may have waiting for an agent, for a system of this many pages. */
int handshake_pending_limit(unsigned long pages);

int handshake_init(void);
