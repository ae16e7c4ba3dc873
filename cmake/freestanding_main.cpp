// Entry of the freestanding link check: the whole core is linked around it.
int main() { return 0; }
