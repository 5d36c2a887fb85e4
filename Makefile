# The two commands of the README, plus the pieces they are made of.
JOBS ?= 2
BUILD_TYPE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
SAN_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON -DZELVO_RELEASE_SERVER=$(CURDIR)/build/zelvo-server
ADDR ?= 127.0.0.1:7770
DATA ?= zelvo-data

.PHONY: deps test-deps build build-san serve test bench fuzz deb windows dist clean

# Build and runtime packages only; test-only packages (GoogleTest, chromium, npm) come with
# `make test`, so `make serve` on a fresh machine installs no browser.
deps:
	scripts/install-deps

test-deps: deps
	scripts/install-test-deps

build: deps
	cmake -S . -B build $(BUILD_TYPE_FLAGS)
	cmake --build build -j$(JOBS) --target zelvo-server zelvo zelvo_gzipped_docs

build-san: test-deps
	cmake -S . -B build-san $(SAN_FLAGS)
	cmake --build build-san -j$(JOBS)

serve: build
	@if [ ! -e $(DATA)/meta.sqlite ]; then \
	  echo "first start: an admin token for the web admin UI and the API:"; \
	  build/zelvo-server --root $(DATA) token create admin --admin; \
	fi
	build/zelvo-server --root $(DATA) serve --addr $(ADDR)

# The release build is there for the load test, which judges the server's memory without
# the sanitizers' own.
test: build build-san
	ctest --test-dir build-san --output-on-failure -j$(JOBS)

# The Windows client: a static build-windows/zelvo.exe, cross-compiled with Debian's MinGW-w64;
# `make dist` packs it with its README into build-windows/zelvo-VERSION-windows-x86_64.zip.
WINDOWS_FLAGS := -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release

windows: deps
	@bash -c '. scripts/apt-packages.sh && install_missing g++-mingw-w64-x86-64-posix'
	cmake -S . -B build-windows $(WINDOWS_FLAGS)
	cmake --build build-windows -j$(JOBS) --target zelvo

dist: windows
	cmake --build build-windows --target dist

# Benchmarks against nginx, the store-growth micro-benchmarks, the client's pull and incremental
# push and pull, and the Windows client beside it under Wine (about 25 minutes); never part of
# `make test`. nginx, curl and Wine come from Debian; the release builds live in build-bench/
# and build-windows/.
bench: deps
	@if ! command -v curl >/dev/null 2>&1 || { ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; }; then \
	  DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx curl; \
	fi
	@bash -c '. scripts/apt-packages.sh && install_missing g++-mingw-w64-x86-64-posix wine64'
	cmake -S . -B build-bench $(BUILD_TYPE_FLAGS) -DBUILD_TESTING=OFF -DZELVO_BENCH=ON
	cmake --build build-bench -j$(JOBS) --target zelvo-server zelvo zelvo-load zelvo-cut-hash zelvo-s3-load
	cmake -S . -B build-windows $(WINDOWS_FLAGS) -DZELVO_BENCH=ON
	cmake --build build-windows -j$(JOBS) --target zelvo zelvo-cut-hash
	bench/compare all --build build-bench --json build-bench/bench-results.json
	bench/client --build build-bench --windows build-windows --json build-bench/bench-client.json

# The Debian package (systemd unit, example /etc/zelvo/server.toml, service user zelvo), from a
# release build in build-deb/; lintian checks it. dpkg-dev gives CPack dpkg-shlibdeps. The
# build comes first at -j$(JOBS): cpack would build what is missing at ninja's own parallelism.
deb: deps
	@bash -c '. scripts/apt-packages.sh && install_missing dpkg-dev lintian'
	cmake -S . -B build-deb $(BUILD_TYPE_FLAGS)
	cmake --build build-deb -j$(JOBS)
	cd build-deb && cpack -G DEB
	lintian --pedantic --display-info --fail-on error,warning build-deb/zelvo-server_*.deb

# Fuzzing: each target runs FUZZ_SECONDS from the seeds in tests/fuzz/corpus/ and what earlier
# runs found, kept in build-fuzz/corpus/; crashes land in build-fuzz/crashes/. clang 16,
# not 14: clang 14 cannot compile libstdc++'s std::expected. Never part of `make test`, which
# replays the seeds instead.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= manifest hash query json_body form cookie config request
FUZZ_CLANG := 16

fuzz:
	@if ! command -v clang++-$(FUZZ_CLANG) >/dev/null 2>&1 || \
	    ! ls /usr/lib/llvm-$(FUZZ_CLANG)/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
	  DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	    clang-$(FUZZ_CLANG) libclang-rt-$(FUZZ_CLANG)-dev; \
	fi
	CC=clang-$(FUZZ_CLANG) CXX=clang++-$(FUZZ_CLANG) cmake -S . -B build-fuzz -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_FUZZ=ON
	cmake --build build-fuzz -j$(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/crashes/$$t && \
	  echo "== fuzz_$$t: $(FUZZ_SECONDS) s" && \
	  build-fuzz/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crashes/$$t/ build-fuzz/corpus/$$t tests/fuzz/corpus/$$t \
	    || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets that crashed:$$failed (inputs in build-fuzz/crashes/)"; exit 1; fi

clean:
	rm -rf build build-san build-deb build-windows
