# The two commands of the README, plus the pieces they are made of.
JOBS ?= 2
BUILD_TYPE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
SAN_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON
ADDR ?= 127.0.0.1:7770
DATA ?= zelvo-data

.PHONY: deps build build-san serve test clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build $(BUILD_TYPE_FLAGS)
	cmake --build build -j$(JOBS)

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

clean:
	rm -rf build build-san
