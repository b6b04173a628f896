/*
 * Timer queues: the tree code never compares keys, so the descent by
 * expiry time lives here.
 */
#include <zelvo/timerqueue.h>
#include <zelvo/bug.h>

static_assert(offsetof(struct timerqueue_node, node) == 0,
	      "iteration relies on the tree node being the first field");

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **p = &head->rb_root.root.node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	/* A node linked elsewhere is a caller's bug; the tree survives it being relinked. */
	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

	while (*p) {
		parent = *p;
		if (node->expires < rb_entry(parent, struct timerqueue_node, node)->expires) {
			p = &parent->left;
		} else {
			/* Equal expiries go right, behind the ones already queued. */
			p = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	/*
	 * An empty node is in no tree: erasing it would follow its stale child
	 * pointers into whatever tree it left, so it is only reported.
	 */
	if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
		return !RB_EMPTY_ROOT(&head->rb_root.root);

	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	struct rb_node *next;

	if (!node)
		return nullptr;
	next = rb_next(&node->node);
	return rb_entry_safe(next, struct timerqueue_node, node);
}
