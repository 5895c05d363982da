R ?= R
RSCRIPT ?= Rscript
PKG := Varnolitex
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
CHECK_DIR := check
BUILD_DIR := dist

.PHONY: deps check-deps test-install-deps install install-source test slurm-test sge-test atlas-slurm check check-fresh sanitize valgrind valgrind-sets valgrind-walks valgrind-full native-flags walk-scalar walk-sse2 walk-avx2 document example bench bench-instructions site site-check site-assets figures figures-check bioccheck doc-tools

# Every target that builds first installs what is missing or too old;
# `make DEPS= ...` skips that where it has just been done (CI does it once).
DEPS ?= deps
# Likewise `make INSTALL= ...` tests the package as it is installed already.
INSTALL ?= install-source

deps:
	$(RSCRIPT) tools/install-deps.R

# Fails if any package DESCRIPTION names is missing or below its minimum.
check-deps:
	$(RSCRIPT) tools/install-deps.R --check

# install-deps.R on a fresh machine's road, with a stand-in apt-get.
test-install-deps:
	bash tools/test-install-deps.sh

# Builds the source tarball, vignette included, and installs that, as a user
# installing a release would; `vignette("varnolitex")` then works.
install: $(DEPS)
	rm -rf $(BUILD_DIR) && mkdir $(BUILD_DIR)
	cd $(BUILD_DIR) && $(R) CMD build --no-manual ..
	$(R) CMD INSTALL $(BUILD_DIR)/$(TARBALL)

# The working tree installed as it is, without building the vignette: what
# the tests and benchmarks need, in seconds rather than minutes.
install-source: $(DEPS)
	$(R) CMD INSTALL --preclean .

test: install-source
	NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "$(PKG)", load_package = "installed", stop_on_failure = TRUE)'

# The cluster tests on a one-node Slurm on 127.0.0.1, stopped when they end,
# pass or fail.
slurm-test: $(INSTALL)
	bash tools/slurm.sh run env NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", filter = "slurm", package = "$(PKG)", load_package = "installed", stop_on_failure = TRUE)'

# The same on a one-host Sun Grid Engine (tools/sge.sh).
sge-test: $(INSTALL)
	bash tools/sge.sh run env NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", filter = "sge", package = "$(PKG)", load_package = "installed", stop_on_failure = TRUE)'

# bench/atlas.R at a small size on the test Slurm: cells per second, the
# caller's and the workers' or jobs' peaks and disk, sequentially, on two
# local workers and as two Slurm jobs; fails only when a run does. Its
# Slurm has a folder and ports of its own, so that it runs beside slurm-test.
ATLAS_SLURM ?= VARNOLITEX_SLURM_DIR=/tmp/varnolitex-slurm-atlas VARNOLITEX_SLURMCTLD_PORT=6827 VARNOLITEX_SLURMD_PORT=6828
atlas-slurm: $(INSTALL)
	env $(ATLAS_SLURM) bash tools/slurm.sh run env BENCH_ATLAS_CELLS=10000 BENCH_ATLAS_GENES=10000 BENCH_ATLAS_SETS=500 \
		BENCH_ATLAS_SEQ_CELLS=2000 BENCH_ATLAS_PLANS=sequential,multicore:2,slurm:2 $(RSCRIPT) bench/atlas.R

# Builds the tarball and checks it; any ERROR or WARNING fails. The build
# has just made the vignettes and check runs their code, so check does not
# make them a third time.
check: $(DEPS)
	rm -rf $(CHECK_DIR) && mkdir $(CHECK_DIR)
	cd $(CHECK_DIR) && $(R) CMD build --no-manual ..
	cd $(CHECK_DIR) && NOT_CRAN=true _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=false \
		$(R) CMD check --no-manual --no-build-vignettes $(TARBALL)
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

# The tests that reach the native routine under valgrind's memcheck (CI);
# valgrind-full runs the whole suite so, which takes hours: before a release.
valgrind: $(INSTALL)
	bash tools/valgrind.sh

# The kernels' tests under memcheck, in two groups (CI).
valgrind-sets: $(INSTALL)
	bash tools/valgrind.sh sets

valgrind-walks: $(INSTALL)
	bash tools/valgrind.sh walks

valgrind-full: $(INSTALL)
	bash tools/valgrind.sh full

document:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

example: install
	$(RSCRIPT) inst/scripts/score-example.R

bench: install-source
	$(RSCRIPT) bench/run.R

# wks_score's overhead over its routine calls, in instruction counts.
bench-instructions: install-source
	bash bench/instructions.sh

# pkgdown and BiocCheck, which only the site and bioccheck targets use, and
# commonmark, with which BiocCheck reads NEWS.md: from Debian's packages when
# missing.
doc-tools:
	$(RSCRIPT) tools/install-deps.R --debian pkgdown BiocCheck commonmark

# The pkgdown site in docs/, built without network access (no links looked
# up online), from the installed package.
PKGDOWN_OFFLINE := options(pkgdown.internet = FALSE)

# The site's scripts, styles and fonts, local copies of what pkgdown's
# template loads from other hosts (tools/site-assets.sh, pkgdown/assets/).
site-assets:
	bash tools/site-assets.sh

site: doc-tools site-assets install-source
	$(RSCRIPT) -e '$(PKGDOWN_OFFLINE); pkgdown::build_site(install = FALSE, new_process = FALSE)'
	$(RSCRIPT) tools/check-site.R docs

# What CI runs: the site's configuration checked (every help topic in the
# reference index), the site built, and its pages checked to load nothing
# from another host.
site-check: doc-tools site-assets $(INSTALL)
	$(RSCRIPT) -e '$(PKGDOWN_OFFLINE); pkgdown::check_pkgdown(); pkgdown::build_site(install = FALSE, new_process = FALSE)'
	$(RSCRIPT) tools/check-site.R docs

# The README's figures (man/figures/), drawn from the bundled example by the
# installed package; figures-check fails when a committed figure differs
# from what the code draws now.
figures: $(INSTALL)
	$(RSCRIPT) data-raw/figures.R

figures-check: $(INSTALL)
	$(RSCRIPT) data-raw/figures.R --check

# BiocCheck on the built tarball, offline: BiocManager reads the release and
# devel versions from tools/bioc-config.yaml, and the checks that only look
# things up online are skipped. Fails on any ERROR or WARNING.
# BIOC_TARBALL= checks a tarball built already (CI: the one `make check` built).
# BiocCheck still looks up a few things online whatever its options say
# (biocViews's recommended terms read a version file of the project's host;
# the single-colon check lists the repositories' packages): every http(s)
# request goes to a closed local port instead, so each fails at once, is
# skipped, and no remote connection is opened.
BIOC_TARBALL ?=
NO_NETWORK := http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
	HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9 \
	no_proxy= NO_PROXY=
bioccheck: doc-tools $(if $(BIOC_TARBALL),,install)
	$(NO_NETWORK) BIOCONDUCTOR_CONFIG_FILE=tools/bioc-config.yaml $(RSCRIPT) -e 'BiocCheck::BiocCheck("$(or $(BIOC_TARBALL),$(BUILD_DIR)/$(TARBALL))", `no-check-deprecated` = TRUE, `no-check-CRAN` = TRUE, `no-check-bioc-help` = TRUE)' 2>&1 | tee bioccheck.log
	@grep -q 'ERRORS |' bioccheck.log
	@! grep -E '^ *\* WARNING' bioccheck.log
	@! grep -E '^ *\* ERROR' bioccheck.log
