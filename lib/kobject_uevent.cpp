// Uevents: what happened to a kernel object, as key=value variables, with a
// sequence number that grows by one per event. They go to the listening
// sockets and, when a helper program is set, to that program as its
// environment. One mutex serialises the number and every send, so every
// listener sees the numbers in order.
#include <zelvo/kobject.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/umh.h>
#include <zelvo/uuid.h>
#include <zelvo/kobject_ns.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/init.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <stdarg.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

// Each network namespace's kernel socket of the uevent protocol; those of
// namespaces owned by the initial user namespace are also on the list,
// which untagged events go to.
struct uevent_sock {
	struct list_head list;
	struct sock *sk;
};
static LIST_HEAD(uevent_sock_list);
static DEFINE_MUTEX(uevent_sock_mutex);

const char *const kobject_actions[8] = {
	"add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	size_t count_first;
	const char *args_start;

	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	args_start = (const char *)memchr(buf, ' ', count);
	if (args_start) {
		count_first = (size_t)(args_start - buf);
		args_start = args_start + 1;
	} else {
		count_first = count;
	}
	for (int action = 0; action < (int)ARRAY_SIZE(kobject_actions); action++) {
		if (strncmp(kobject_actions[action], buf, count_first) != 0)
			continue;
		if (kobject_actions[action][count_first] != '\0')
			continue;
		if (args)
			*args = args_start;
		*type = (enum kobject_action)action;
		return 0;
	}
	return -EINVAL;
}

static int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	struct kobj_uevent_env *env;
	const char *p, *end, *key, *val;
	int r = -EINVAL;

	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;

	// The first argument is the UUID, then "KEY=value" pairs after one
	// blank each, both words letters and digits only.
	if (count < UUID_STRING_LEN || !uuid_is_valid(buf) ||
	    add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
		goto out;
	end = buf + count;
	for (p = buf + UUID_STRING_LEN; p < end;) {
		if (*p++ != ' ')
			goto out;
		for (key = p; p < end && isalnum(*p); p++)
			;
		if (p == key || p == end || *p != '=')
			goto out;
		for (val = ++p; p < end && isalnum(*p); p++)
			;
		if (p == val)
			goto out;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)(val - 1 - key), key, (int)(p - val), val))
			goto out;
	}
	r = 0;
out:
	if (r)
		kfree(env);
	else
		*ret_env = env;
	return r;
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	char *no_uuid_envp[] = {(char *)"SYNTH_UUID=0", nullptr};
	enum kobject_action action;
	const char *action_args;
	struct kobj_uevent_env *env;
	const char *msg = nullptr, *devpath;
	int r;

	r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}
	r = kobject_action_args(action_args, count - (size_t)(action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	if (r)
		goto out;
	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);
out:
	if (r) {
		devpath = kobject_get_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s\n", devpath ?: "unknown device", msg ?: "failed to send uevent");
		kfree(devpath);
	}
	return r;
}

// The namespace of a tagged object decides whether the helper may see it:
// only objects of the initial namespace reach it.
static bool kobj_usermode_filter(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobject_ns_ops(kobj);

	if (ops) {
		const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
		const void *ns = kobj->ktype->namespace_of ? kobj->ktype->namespace_of(kobj) : nullptr;

		return ns == init_ns;
	}
	return true;
}

static int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
	int buffer_size = (int)sizeof(env->buf) - env->buflen;
	int len = (int)strscpy(&env->buf[env->buflen], subsystem, (size_t)buffer_size);

	if (len < 0) {
		pr_warn("%s: buffer size of %d too small, needed %d\n", __func__, buffer_size, (int)strlen(subsystem) + 1);
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	env->buflen += len + 1;
	return 0;
}

static void cleanup_uevent_env(struct usermode_request *info) { kfree(info->data); }

// Drops every MODALIAS variable: after an unbind no driver should be
// loaded for the object any more.
static void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";
	size_t len;
	int i, j;

	for (i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			memmove(env->envp[i], env->envp[i + 1], (size_t)(env->buflen - (env->envp[i + 1] - env->buf)));
			for (j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
	}
}

// The datagram of an event: "action@devpath" and its NUL, then every
// variable with its NUL; from the kernel (port 0, uid and gid 0) to group 1.
static struct sk_buff *uevent_message(struct kobj_uevent_env *env, const char *action_string, const char *devpath)
{
	size_t len = strlen(action_string) + strlen(devpath) + 2;
	struct sk_buff *skb = alloc_skb((unsigned int)(len + (size_t)env->buflen), GFP_KERNEL);

	if (!skb)
		return nullptr;
	char *scratch = (char *)skb_put(skb, (unsigned int)len);
	sprintf(scratch, "%s@%s", action_string, devpath);
	skb_put_data(skb, env->buf, (unsigned int)env->buflen);
	NL_CB(skb).creds.uid = 0;
	NL_CB(skb).creds.gid = 0;
	NL_CB(skb).portid = 0;
	NL_CB(skb).dst_group = 1;
	return skb;
}

// A lost multicast is the listener's to cope with, not the sender's error.
static int uevent_send(struct sock *sk, struct sk_buff *skb)
{
	int ret = netlink_broadcast(sk, skb, 0, 1, GFP_KERNEL);

	return ret == -ENOBUFS || ret == -ESRCH ? 0 : ret;
}

static int uevent_net_broadcast_untagged(struct kobj_uevent_env *env, const char *action_string,
					 const char *devpath)
{
	struct sk_buff *skb = nullptr;
	struct uevent_sock *ue_sk;
	int retval = 0;

	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;

		if (!netlink_has_listeners(uevent_sock, 1))
			continue;
		if (!skb) {
			retval = -ENOMEM;
			skb = uevent_message(env, action_string, devpath);
			if (!skb)
				continue;
		}
		retval = uevent_send(uevent_sock, skb_get(skb));
	}
	consume_skb(skb);
	return retval;
}

static int uevent_net_broadcast_tagged(struct net_namespace *net, struct kobj_uevent_env *env,
				       const char *action_string, const char *devpath)
{
	struct user_namespace *owning = net->owner_user_ns;
	struct sk_buff *skb;

	// Before start-up gives the namespace its socket nobody can listen there.
	if (!net->uevent_sock)
		return 0;
	skb = uevent_message(env, action_string, devpath);
	if (!skb)
		return -ENOMEM;
	// Listeners of a namespace of its own see the event from its root.
	if (owning != &init_user_ns) {
		kuid_t root_uid = make_kuid(owning, 0);
		kgid_t root_gid = make_kgid(owning, 0);

		if (uid_valid(root_uid))
			NL_CB(skb).creds.uid = root_uid;
		if (gid_valid(root_gid))
			NL_CB(skb).creds.gid = root_gid;
	}
	return uevent_send(net->uevent_sock->sk, skb);
}

// Sends the finished environment: to the object's own network namespace
// when the object is tagged with one, else to every listening socket.
static int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
					const char *devpath)
{
	const struct kobj_ns_type_operations *ops = kobject_ns_ops(kobj);
	struct net_namespace *net = nullptr;

	if (!ops && kobj->kset) {
		struct kobject *ksobj = &kobj->kset->kobj;

		if (ksobj->parent)
			ops = kobject_ns_ops(ksobj->parent);
	}
	if (ops && ops->netlink_ns && kobj->ktype->namespace_of && ops->type == KOBJ_NS_TYPE_NET)
		net = (struct net_namespace *)kobj->ktype->namespace_of(kobj);
	if (!net)
		return uevent_net_broadcast_untagged(env, action_string, devpath);
	return uevent_net_broadcast_tagged(net, env, action_string, devpath);
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kobj_uevent_env *env;
	const char *action_string = kobject_actions[action];
	const char *devpath = nullptr;
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	int i = 0;
	int retval = 0;

	// Whatever happens below, the owner asked for the removal to be told.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;
	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj))
		return 0;
	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kobj, env);
		if (retval)
			goto exit;
	}

	switch (action) {
	case KOBJ_ADD:
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		zap_modalias_env(env);
		break;
	default:
		break;
	}

	mutex_lock(&uevent_sock_mutex);
	retval = add_uevent_var(env, "SEQNUM=%llu", ++uevent_seqnum);
	if (retval) {
		mutex_unlock(&uevent_sock_mutex);
		goto exit;
	}
	retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
	mutex_unlock(&uevent_sock_mutex);

	if (uevent_helper[0] && kobj_usermode_filter(kobj)) {
		struct usermode_request *info;

		retval = add_uevent_var(env, "HOME=/");
		if (retval)
			goto exit;
		retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (retval)
			goto exit;
		retval = init_uevent_argv(env, subsystem);
		if (retval)
			goto exit;
		retval = -ENOMEM;
		info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr,
						 cleanup_uevent_env, env);
		if (info) {
			retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
			env = nullptr; // freed by the cleanup
		}
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	va_list args;
	int len;

	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		WARN(1, "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_start(args, format);
	len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format, args);
	va_end(args);
	if (len >= (int)sizeof(env->buf) - env->buflen) {
		WARN(1, "add_uevent_var: buffer size too small\n");
		// Nothing may stay of the text that did not fit.
		env->buf[env->buflen] = '\0';
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

// Subsystems that build their own messages send them through every socket.
int broadcast_uevent(struct sk_buff *skb, u32 portid, u32 group, gfp_t gfp)
{
	struct uevent_sock *ue_sk;
	int ret = 0;

	mutex_lock(&uevent_sock_mutex);
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sk_buff *skb2 = skb_clone(skb, gfp);

		if (!skb2) {
			ret = -ENOMEM;
			break;
		}
		ret = netlink_broadcast(ue_sk->sk, skb2, portid, group, gfp);
		if (ret)
			break;
	}
	mutex_unlock(&uevent_sock_mutex);
	kfree_skb(skb);
	return ret;
}

u64 uevent_next_seqnum(void)
{
	u64 seq;

	mutex_lock(&uevent_sock_mutex);
	seq = ++uevent_seqnum;
	mutex_unlock(&uevent_sock_mutex);
	return seq;
}

/* ---- Messages that privileged programs inject, and the per-namespace sockets ---- */

static int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(NL_CB(skb).sk);
	struct sock *usk = net->uevent_sock->sk;
	char seqnum[29];
	int ret;

	if (!netlink_ns_capable(skb, net->owner_user_ns, CAP_SYS_ADMIN)) {
		nl_set_err_msg(extack, "missing CAP_SYS_ADMIN capability");
		return -EPERM;
	}
	mutex_lock(&uevent_sock_mutex);
	int len = snprintf(seqnum, sizeof(seqnum), "SEQNUM=%llu", ++uevent_seqnum) + 1;
	if (skb->len + (unsigned int)len > UEVENT_BUFFER_SIZE) {
		mutex_unlock(&uevent_sock_mutex);
		nl_set_err_msg(extack, "uevent message too big");
		return -EINVAL;
	}
	struct sk_buff *skbc = skb_copy_expand(skb, 0, len, GFP_KERNEL);
	if (!skbc) {
		mutex_unlock(&uevent_sock_mutex);
		return -ENOMEM;
	}
	skb_put_data(skbc, seqnum, (unsigned int)len);
	// The program's netlink header goes; the event text stays.
	skb_pull(skbc, NLMSG_HDRLEN);
	NL_CB(skbc).portid = 0;
	NL_CB(skbc).dst_group = 1;
	ret = uevent_send(usk, skbc);
	mutex_unlock(&uevent_sock_mutex);
	return ret;
}

static void uevent_net_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &uevent_net_rcv_skb); }

static int uevent_net_init(struct net_namespace *net)
{
	struct uevent_sock *ue_sk = (struct uevent_sock *)kzalloc(sizeof(*ue_sk), GFP_KERNEL);
	struct netlink_kernel_cfg cfg = {};

	if (!ue_sk)
		return -ENOMEM;
	cfg.groups = 1;
	cfg.input = uevent_net_rcv;
	cfg.flags = NL_CFG_UNPRIV_RECV;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	net->uevent_sock = ue_sk;
	if (net->owner_user_ns == &init_user_ns) {
		mutex_lock(&uevent_sock_mutex);
		list_add_tail(&ue_sk->list, &uevent_sock_list);
		mutex_unlock(&uevent_sock_mutex);
	}
	return 0;
}

static void uevent_net_exit(struct net_namespace *net)
{
	struct uevent_sock *ue_sk = net->uevent_sock;

	if (net->owner_user_ns == &init_user_ns) {
		mutex_lock(&uevent_sock_mutex);
		list_del(&ue_sk->list);
		mutex_unlock(&uevent_sock_mutex);
	}
	netlink_kernel_release(ue_sk->sk);
	net->uevent_sock = nullptr;
	kfree(ue_sk);
}

static struct pernet_operations uevent_net_ops = {
	.ops_link = LIST_HEAD_INIT(uevent_net_ops.ops_link),
	.init = uevent_net_init,
	.exit = uevent_net_exit,
};

int uevent_sockets_init(void) { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(uevent_sockets_init);
