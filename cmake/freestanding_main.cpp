// Entry of the freestanding link check: the whole core is linked around it.
extern "C" int main() { return 0; }
