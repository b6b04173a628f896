/* The context the host test program type hands its programs. */
struct test_ctx {
	unsigned int data;	/* packet start */
	unsigned int data_end;	/* packet end */
	unsigned int a, b;	/* read-only scalars */
	unsigned int scratch[4]; /* words programs may write */
	unsigned int flow_keys;
	unsigned int object;
};

#define PKT(c, f) ((unsigned char *)(unsigned long)(c)->f)
