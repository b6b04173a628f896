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
#include <stdarg.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

// The sockets of the network namespaces owned by the initial user
// namespace. Netlink sockets are not built yet, so the list stays empty and
// events reach user space through the helper alone.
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

// Sends the finished environment to every listening socket. With no
// sockets there is nobody to build the message for.
static int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
					const char *devpath)
{
	struct uevent_sock *ue_sk;

	(void)kobj;
	(void)env;
	(void)action_string;
	(void)devpath;
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		// Netlink multicast goes here once sockets exist.
	}
	return 0;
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
// The list stays empty until netlink sockets exist, so there is nothing to
// send (and no socket buffer is ever handed in).
int broadcast_uevent(struct sk_buff *skb, u32 portid, u32 group, gfp_t gfp)
{
	struct uevent_sock *ue_sk;
	int ret = 0;

	mutex_lock(&uevent_sock_mutex);
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		// A clone of skb goes to ue_sk->sk here once sockets exist.
	}
	mutex_unlock(&uevent_sock_mutex);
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
