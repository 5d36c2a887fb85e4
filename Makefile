# The two commands of the README, plus the pieces they are made of.
JOBS ?= 2
BUILD_TYPE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
SAN_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON
ADDR ?= 127.0.0.1:7770
DATA ?= zelvo-data

.PHONY: deps build build-san serve test bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build $(BUILD_TYPE_FLAGS)
	cmake --build build -j$(JOBS) --target zelvo-server

build-san: deps
	cmake -S . -B build-san $(SAN_FLAGS)
	cmake --build build-san -j$(JOBS)

serve: build
	@if [ ! -e $(DATA)/meta.sqlite ]; then \
	  echo "first start: an admin token for the web admin UI and the API:"; \
	  build/zelvo-server --root $(DATA) token create admin --admin; \
	fi
	build/zelvo-server --root $(DATA) serve --addr $(ADDR)

test: build-san
	ctest --test-dir build-san --output-on-failure -j$(JOBS)

# Benchmarks against nginx and the store-growth micro-benchmarks (about 15 minutes); never
# part of `make test`. nginx comes from Debian; the release build lives in build-bench/.
bench: deps
	@if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then \
	  DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx; \
	fi
	cmake -S . -B build-bench $(BUILD_TYPE_FLAGS) -DBUILD_TESTING=OFF -DZELVO_BENCH=ON
	cmake --build build-bench -j$(JOBS) --target zelvo-server zelvo-load
	bench/compare all --build build-bench --json build-bench/bench-results.json

clean:
	rm -rf build build-san
