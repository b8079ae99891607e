# Front door. Every target installs what it needs first (scripts/setup-deps).
.PHONY: all build demo demo-map test bench dist clean format

all: build

build:
	scripts/build

demo:
	scripts/demo

demo-map:
	scripts/demo-map

test:
	scripts/test

bench:
	scripts/bench

dist:
	scripts/dist

format:
	find embedder shmring shmlisten mex tools bench -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-win dist
