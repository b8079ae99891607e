// embedder: embeds the points of "data.dat" and writes "result.dat".
// Without arguments it runs exactly as it always has; "--help" lists the
// options (method, seed, threads).
#include "embedder.h"

int main(int argc, char** argv) {
    if (argc <= 1) return embedder_main();
    embedder_options options;
    const int32_t parsed = embedder_parse_options(argc, argv, &options);
    if (parsed == 1) return 0;  // --help
    if (parsed != 0) return 2;
    return embedder_main_with_options(&options);
}
