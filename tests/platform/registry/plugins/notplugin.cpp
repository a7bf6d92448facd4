// A shared library that loads but carries no Qt plugin metadata.
extern "C" int orvTestNotPlugin()
{
    return 42;
}
