// Test image: a key manager whose only request is one byte, 'B', "block
// outbound": it compiles to an outbound socket policy that blocks every
// IPv4 flow. /bin/xfrm_sockpol installs it on a UDP socket, sees a send to
// 127.0.0.1 refused, clears it and sends again.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xfrm.h>

static struct xfrm_policy *block_compile(struct sock *sk, int opt, u8 *data, int len, int *dir)
{
	struct xfrm_policy *p;

	(void)opt;
	if (len != 1 || data[0] != 'B') {
		*dir = -EINVAL;
		return nullptr;
	}
	p = xfrm_policy_alloc(sk->skc_net, GFP_ATOMIC);
	if (!p) {
		*dir = -ENOMEM;
		return nullptr;
	}
	p->family = 2;
	p->selector.family = 2;
	p->action = XFRM_POLICY_BLOCK;
	*dir = XFRM_POLICY_OUT;
	return p;
}

static int block_acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *) { return -EINVAL; }

static struct xfrm_mgr block_km = {LIST_HEAD_INIT(block_km.list), nullptr, block_acquire, block_compile, nullptr,
				   nullptr, nullptr, nullptr, nullptr};

static int block_km_start(void)
{
	xfrm_register_km(&block_km);
	pr_info("test xfrm: key manager registered\n");
	return 0;
}
late_initcall(block_km_start);
