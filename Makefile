R ?= R
RSCRIPT ?= Rscript
PKG := Varnolitex
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
CHECK_DIR := check

.PHONY: deps check-deps install test slurm-test sge-test check check-fresh sanitize valgrind native-flags walk-scalar walk-sse2 walk-avx2 document example bench bench-instructions

# Every target that builds first installs what is missing or too old;
# `make DEPS= ...` skips that where it has just been done (CI does it once).
DEPS ?= deps

deps:
	$(RSCRIPT) tools/install-deps.R

# Fails if any package DESCRIPTION names is missing or below its minimum.
check-deps:
	$(RSCRIPT) tools/install-deps.R --check

install: $(DEPS)
	$(R) CMD INSTALL --preclean .

test: install
	NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "$(PKG)", load_package = "installed", stop_on_failure = TRUE)'

# The cluster tests on a one-node Slurm on 127.0.0.1, stopped when they end,
# pass or fail.
slurm-test: install
	bash tools/slurm.sh run env NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", filter = "slurm", package = "$(PKG)", load_package = "installed", stop_on_failure = TRUE)'

# The same on a one-host Sun Grid Engine (tools/sge.sh).
sge-test: install
	bash tools/sge.sh run env NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", filter = "sge", package = "$(PKG)", load_package = "installed", stop_on_failure = TRUE)'

# Builds the tarball and checks it; any ERROR or WARNING fails.
check: $(DEPS)
	rm -rf $(CHECK_DIR) && mkdir $(CHECK_DIR)
	cd $(CHECK_DIR) && $(R) CMD build --no-manual ..
	cd $(CHECK_DIR) && NOT_CRAN=true _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=false \
		$(R) CMD check --no-manual $(TARBALL)
	@sed -n 's/.*\[ FAIL \([0-9]*\) | WARN [0-9]* | SKIP \([0-9]*\) | PASS \([0-9]*\) \]/Tests: \3 passed, \1 failed, \2 skipped/p' \
		$(CHECK_DIR)/$(PKG).Rcheck/tests/testthat.Rout | tee $(CHECK_DIR)/summary.txt
	@! grep -E '^Status:.*(WARNING|ERROR)' $(CHECK_DIR)/$(PKG).Rcheck/00check.log

# `make check` with only the packages a fresh machine would have: the
# image's own libraries plus what install-deps.R installs into a new one.
check-fresh:
	bash tools/fresh-library.sh $(MAKE) check

# The test suite with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: $(DEPS)
	bash tools/sanitize.sh

# The test suite built with -O3 -march=native -ffp-contract=fast.
native-flags: $(DEPS)
	bash tools/native-flags.sh

# The core tests on a build that forces one walk: the portable scalar one
# (no SIMD), SSE2, or AVX2 (skipped on a processor without it).
walk-scalar walk-sse2 walk-avx2: $(DEPS)
	bash tools/walk-variant.sh $(@:walk-%=%)

# The test suite under valgrind's memcheck.
valgrind: $(DEPS)
	bash tools/valgrind.sh

document:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

example: install
	$(RSCRIPT) inst/scripts/score-example.R

bench: install
	$(RSCRIPT) bench/run.R

# wks_score's overhead over its routine calls, in instruction counts.
bench-instructions: install
	bash bench/instructions.sh
