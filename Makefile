# Builds the function for AWS SAM (infra/template.yaml, Metadata BuildMethod:
# makefile). sam build calls, once per function of the template,
#   make build-<LogicalId> ARTIFACTS_DIR=<dir>
# and zips what lands in ARTIFACTS_DIR: here the fully static bootstrap for
# the function's architecture, alone. The same command works by hand.
#
# Each architecture builds in a directory of its own (SAM_BUILD_DIR-x86_64,
# SAM_BUILD_DIR-arm64), so a rebuild only compiles what changed. The tools
# come from scripts/install-deps.sh (run it once, as root).

ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
SAM_BUILD_DIR ?= $(ROOT)/build/sam
BUILD_TYPE ?= RelWithDebInfo
# The same options as scripts/package.sh gives each package's build.
CMAKE_OPTIONS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLUMO_STATIC=ON -DLUMO_TESTS=OFF
ARM64_OPTIONS = -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/aarch64-linux-gnu.cmake

.PHONY: build-AccessFunction build-AccessFunctionArm64

build-AccessFunction:
	$(call bootstrap_into_artifacts,x86_64,)

build-AccessFunctionArm64:
	$(call bootstrap_into_artifacts,arm64,$(ARM64_OPTIONS))

# $(1): the architecture, $(2): its extra CMake options. A build directory
# that came with a copy of the source (sam build copies it unless told to
# build in place) belongs to the other copy, and is made afresh.
define bootstrap_into_artifacts
	@test -n "$(ARTIFACTS_DIR)" || { echo "ARTIFACTS_DIR is not set (sam build sets it)" >&2; exit 2; }
	@cache="$(SAM_BUILD_DIR)-$(1)/CMakeCache.txt"; \
	  if [ -f "$$cache" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$(ROOT)" "$$cache"; then \
	    echo "$(SAM_BUILD_DIR)-$(1) was configured for another checkout: building it afresh"; \
	    rm -rf "$(SAM_BUILD_DIR)-$(1)"; \
	  fi
	cmake -S "$(ROOT)" -B "$(SAM_BUILD_DIR)-$(1)" $(CMAKE_OPTIONS) $(2)
	cmake --build "$(SAM_BUILD_DIR)-$(1)" --target package
	mkdir -p "$(ARTIFACTS_DIR)"
	install -m 0755 "$(SAM_BUILD_DIR)-$(1)/infra/src/lumo-lambda/bootstrap" "$(ARTIFACTS_DIR)/bootstrap"
endef
