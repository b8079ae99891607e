// embedder: embeds the points of "data.dat" and writes "result.dat".
#include "embedder.h"

int main() { return embedder_main(); }
