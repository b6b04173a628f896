/* Prototypes of a program of three functions: the entry, a static helper of five arguments and a global one. */
__attribute__((noinline)) static int scale(int x, int b, int c, int d, int by)
{
	return x * by + b + c + d;
}

__attribute__((noinline)) int add3(int a, int b, int c)
{
	return a + b + c;
}

int entry(void *ctx)
{
	return add3(scale((int)(long)ctx, 0, 0, 0, 2), 2, 3);
}
