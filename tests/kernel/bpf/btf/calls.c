/* Prototypes of a program of three functions: the entry, a static helper and a global one. */
__attribute__((noinline)) static int twice(int x)
{
	return x * 2;
}

__attribute__((noinline)) int add3(int a, int b, int c)
{
	return a + b + c;
}

int entry(void *ctx)
{
	return add3(twice((int)(long)ctx), 2, 3);
}
