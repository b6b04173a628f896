// The "handshake" generic netlink family: agents hear of new requests on
// their handler class's group, take the oldest with accept (which hands
// them the socket as a descriptor) and report the result with done.
#include <net/handshake.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/net.h>
#include <zelvo/printk.h>
#include <uapi/fcntl.h>

// Connects queued handshake requests with user-space agents over generic netlink.
// handshake_genl_notify announces waiting work to a handler class's group, the accept command
// takes a request off the namespace's queue and passes its socket to the agent, and the done
// command finds the request again through that socket and completes it. Each namespace has its own
// queue and pending limit, set up by handshake_net_init and drained by handshake_net_exit.
// handshake_init brings the parts up in order and undoes them on failure.
static unsigned int handshake_net_id;
// Namespaces are looked up only once their operations are registered:
// before that (and after a failed start) every entry point answers -95.
static bool handshake_pernet_ready;

// The upper bound on the class keeps the later conversion from u32 to int within range.
static const struct nla_policy handshake_accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS + 1] = {
	{},
	{},
	nla_pol_max(NLA_U32, HANDSHAKE_HANDLER_CLASS_MAX),
};

static const struct nla_policy handshake_done_policy[HANDSHAKE_A_DONE_MAX + 1] = {
	{},
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
};

static int handshake_nl_accept_doit(struct sk_buff *skb, struct genl_info *info);
static int handshake_nl_done_doit(struct sk_buff *skb, struct genl_info *info);

// Accept requires the administration right, since it hands out a socket. Done does not carry that
// flag; its caller must present a descriptor for a socket that has a request.
static const struct genl_split_ops handshake_nl_ops[] = {
	{
		.pre_do = nullptr,
		.doit = handshake_nl_accept_doit,
		.post_do = nullptr,
		.policy = handshake_accept_policy,
		.maxattr = HANDSHAKE_A_ACCEPT_HANDLER_CLASS,
		.cmd = HANDSHAKE_CMD_ACCEPT,
		.internal_flags = 0,
		.flags = GENL_OP_ADMIN | GENL_OP_DO,
		.validate = 0,
	},
	{
		.pre_do = nullptr,
		.doit = handshake_nl_done_doit,
		.post_do = nullptr,
		.policy = handshake_done_policy,
		.maxattr = HANDSHAKE_A_DONE_MAX,
		.cmd = HANDSHAKE_CMD_DONE,
		.internal_flags = 0,
		.flags = GENL_OP_DO,
		.validate = 0,
	},
};

// The handler class is the index of its group, which lets handshake_genl_notify use the class
// directly as the group number.
static const struct genl_mcast_group handshake_nl_mcgrps[] = {
	[HANDSHAKE_HANDLER_CLASS_NONE] = {.name = "none", .flags = 0, .cap_sys_admin = 0},
	[HANDSHAKE_HANDLER_CLASS_TLSHD] = {.name = "tlshd", .flags = 0, .cap_sys_admin = 0},
};

// Not const, because registration fills in the id and the first group number, and
// handshake_genl_notify reads the latter.
static struct genl_family handshake_nl_family = {
	.header_size = 0,
	.name = HANDSHAKE_FAMILY_NAME,
	.version = HANDSHAKE_FAMILY_VERSION,
	.maxattr = 0,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = 0,
	.small_op_count = 0,
	.split_op_count = ARRAY_SIZE(handshake_nl_ops),
	.group_count = ARRAY_SIZE(handshake_nl_mcgrps),
	.strict_start_cmd = 0,
	.policy = nullptr,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = nullptr,
	.small_op_array = nullptr,
	.split_op_array = handshake_nl_ops,
	.group_array = handshake_nl_mcgrps,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

// Null until handshake_init has finished, so callers have to test the result.
struct handshake_netns *handshake_pernet(struct net_namespace *net)
{
	if (!READ_ONCE(handshake_pernet_ready))
		return nullptr;
	return (struct handshake_netns *)net_generic_ptr(net, handshake_net_id);
}

// One pending request is allowed per 25 * PAGE_SIZE pages, kept between 3 and 50. With 4096-byte
// pages, 4 GiB is 1048576 pages, and 1048576 / 102400 gives 10.
int handshake_pending_limit(unsigned long pages)
{
	unsigned long limit = pages / (25 * PAGE_SIZE);

	return (int)clamp(limit, 3UL, 50UL);
}

int handshake_genl_notify(struct net_namespace *net, const struct handshake_protocol *proto, gfp_t flags)
{
	struct sk_buff *msg;
	void *hdr;

	// A protocol without the notify flag is not an error: nothing is sent and the result is 0.
	if (!test_bit(HANDSHAKE_F_PROTO_NOTIFY, &proto->hp_flags))
		return 0;
	// The listener test needs the absolute group number, so the family's first group is added; the
	// multicast below takes the number within the family. -ESRCH tells the caller that no agent is
	// listening.
	if (!net->genetlink_sock ||
	    !netlink_has_listeners(net->genetlink_sock,
				   handshake_nl_family.first_group + (unsigned int)proto->hp_handler_class))
		return -ESRCH;

	msg = genlmsg_new(NLMSG_DEFAULT_SIZE, flags);
	if (!msg)
		return -ENOMEM;
	// Port and sequence number are zero because this message answers no request.
	hdr = genlmsg_put(msg, 0, 0, &handshake_nl_family, 0, HANDSHAKE_CMD_READY);
	if (!hdr)
		goto out_full;
	if (nla_put_u32(msg, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, (u32)proto->hp_handler_class) < 0) {
		genlmsg_cancel(msg, hdr);
		goto out_full;
	}
	genlmsg_end(msg, hdr);
	return genl_multicast_netns(&handshake_nl_family, net, msg, 0, (unsigned int)proto->hp_handler_class, flags);

out_full:
	kfree_skb(msg);
	return -EMSGSIZE;
}

void *handshake_genl_put(struct sk_buff *msg, struct genl_info *info)
{
	return genlmsg_put(msg, info->portid, info->seq, &handshake_nl_family, 0, info->ghdr->cmd);
}
EXPORT_SYMBOL(handshake_genl_put);

// Once a request has been taken from the queue, each failure must complete it, or its consumer
// would wait for an agent that never got the socket.
static int handshake_nl_accept_doit(struct sk_buff *, struct genl_info *info)
{
	struct handshake_netns *hn = handshake_pernet(genl_request_net(info));
	struct handshake_request *req;
	struct file *file;
	int fd, err;

	if (!hn)
		return -EOPNOTSUPP;
	if (!info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]) {
		if (info->extack) {
			info->extack->miss_type = HANDSHAKE_A_ACCEPT_HANDLER_CLASS;
			info->extack->miss_nest = nullptr;
		}
		return -EINVAL;
	}
	// An empty queue for this class gives -EAGAIN, so the agent can simply ask again.
	req = handshake_req_next(hn, (int)nla_get_u32(info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]));
	if (!req)
		return -EAGAIN;

	// The number is reserved first because hp_accept is given it, but it refers to no file until
	// fd_install below.
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		err = fd;
		goto out_complete;
	}
	err = req->hr_proto->hp_accept(req, info, fd);
	if (err) {
		// The reserved number was not yet installed, so it can still be given back.
		put_unused_fd((unsigned int)fd);
		goto out_complete;
	}
	file = req->hr_sk->sk_socket->file;
	// The agent's descriptor gets its own reference to the file, so closing it does not take away
	// the consumer's.
	fd_install((unsigned int)fd, get_file(file));
	return 0;

out_complete:
	// The consumer sees -EIO whatever went wrong, while the agent receives the precise error.
	handshake_complete(req, (unsigned int)-EIO, nullptr);
	return err;
}

static int handshake_nl_done_doit(struct sk_buff *, struct genl_info *info)
{
	struct handshake_request *req;
	struct socket *sock;
	unsigned int status;
	int fd, err;

	if (!info->attrs[HANDSHAKE_A_DONE_SOCKFD]) {
		if (info->extack) {
			info->extack->miss_type = HANDSHAKE_A_DONE_SOCKFD;
			info->extack->miss_nest = nullptr;
		}
		return -EINVAL;
	}
	err = 0;
	fd = (int)nla_get_u32(info->attrs[HANDSHAKE_A_DONE_SOCKFD]);
	// Holds a reference on the socket until sockfd_put, which keeps sock->sk valid through the
	// lookup and the completion. Each later exit has to drop it.
	sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;

	req = handshake_req_hash_lookup(sock->sk);
	if (!req) {
		sockfd_put(sock);
		return -EBUSY;
	}
	// An agent that reports no status is taken to have failed; success must be stated explicitly.
	status = (unsigned int)-EIO;
	if (info->attrs[HANDSHAKE_A_DONE_STATUS])
		status = nla_get_u32(info->attrs[HANDSHAKE_A_DONE_STATUS]);
	handshake_complete(req, status, info);
	sockfd_put(sock);
	return 0;
}

static int handshake_net_init(struct net_namespace *net)
{
	auto *hn = (struct handshake_netns *)net_generic_ptr(net, handshake_net_id);

	spin_lock_init(&hn->hn_lock);
	hn->hn_pending = 0;
	hn->hn_pending_max = handshake_pending_limit(totalram_pages());
	INIT_LIST_HEAD(&hn->hn_requests);
	hn->hn_flags = 0;
	return 0;
}

// No request may outlive its namespace's queue: those still waiting for
// an agent end as timed out, which tells their consumers.
static void handshake_net_exit(struct net_namespace *net)
{
	auto *hn = (struct handshake_netns *)net_generic_ptr(net, handshake_net_id);
	struct handshake_request *req;

	// Raised before the queue is emptied, so the flag is already visible while the loop runs.
	set_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags);
	for (;;) {
		// The head is read afresh in each round because the lock is released in between. Count and
		// list change under the same lock and so stay in step.
		spin_lock(&hn->hn_lock);
		req = list_first_entry_or_null(&hn->hn_requests, struct handshake_request, hr_list);
		if (req) {
			hn->hn_pending--;
			list_del_init(&req->hr_list);
		}
		spin_unlock(&hn->hn_lock);
		if (!req)
			break;
		// Runs after the lock is released, so the completion work is not done while holding
		// hn_lock.
		handshake_complete(req, (unsigned int)-ETIMEDOUT, nullptr);
	}
}

static struct pernet_operations handshake_genl_net_ops = {
	.init = handshake_net_init,
	.exit = handshake_net_exit,
	.id = &handshake_net_id,
	.size = sizeof(struct handshake_netns),
};

// Each failure takes down what was set up before it, in reverse order, and returns the error of
// the step that failed.
int handshake_init(void)
{
	int ret = handshake_req_hash_init();

	if (ret) {
		pr_warn("handshake: hash initialization failed (%d)\n", ret);
		return ret;
	}
	ret = genl_register_family(&handshake_nl_family);
	if (ret) {
		pr_warn("handshake: netlink registration failed (%d)\n", ret);
		handshake_req_hash_destroy();
		return ret;
	}
	// Last: a namespace found means every other part is in place.
	ret = register_pernet_subsys(&handshake_genl_net_ops);
	if (ret) {
		pr_warn("handshake: pernet registration failed (%d)\n", ret);
		genl_unregister_family(&handshake_nl_family);
		handshake_req_hash_destroy();
		return ret;
	}
	// Set last, so that handshake_pernet does not use handshake_net_id before registration has
	// assigned it.
	WRITE_ONCE(handshake_pernet_ready, true);
	return 0;
}
device_initcall(handshake_init);
