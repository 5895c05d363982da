# What others can leave in a kept registry or beside `out`, and forked
# children of a caller killed outright.

skip_without_batchtools <- function() {
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("batchtools")
  skip_if_not_installed("BiocParallel")
}

registry_fixture <- function() {
  x <- example_matrix(n = 60, m = 8)
  list(x = x, sets = example_sets(rownames(x)))
}

# Jobs forked by batchtools' multicore functions, where a planted failure in
# the block of profile "p5" keeps the registry with the scores of blocks 1
# and 2 (of 4). Gives the registry, and the parameter that scores there.
kept_registry_of <- function(f, block_size = 2) {
  cache <- tempfile("cache")
  dir.create(cache)
  param <- BiocParallel::BatchtoolsParam(
    2, cluster = "multicore",
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = file.path(cache, "reg")))
  old <- options(Varnolitex.job_profiles = 1)
  on.exit(options(old))
  run_block <- Varnolitex:::run_block
  err <- testthat::with_mocked_bindings(
    tryCatch(suppressMessages(wks_score(f$x, f$sets, block_size = block_size, BPPARAM = param)),
             error = identity),
    run_block = function(part, shipped, progress) {
      if (any(grepl("\"p5\"", part$labels))) stop("planted failure")
      run_block(part, shipped, progress)
    },
    .package = "Varnolitex")
  expect_s3_class(err, "varnolitex_backend_error")
  kept <- wks_cluster_clean(cache)
  expect_identical(nrow(kept), 1L)
  list(registry = kept$registry, param = param)
}

# Every file of a folder with its size and time, to see that nothing
# changed (a FIFO is never opened).
folder_state <- function(dir) {
  files <- list.files(dir, recursive = TRUE, all.files = TRUE, full.names = TRUE)
  info <- file.info(files)
  paste(files, info$size, as.numeric(info$mtime), info$mode)
}

test_that("a kept registry is read as data, and what others could change there is refused by name", {
  skip_without_batchtools()
  f <- registry_fixture()
  want <- wks_score(f$x, f$sets)
  kept <- kept_registry_of(f)
  old <- options(Varnolitex.job_profiles = 1)
  on.exit(options(old), add = TRUE)
  scores <- function(dir) file.path(dir, "block-1-scores.bin")
  marker <- tempfile("evaluated")
  root <- identical(Sys.info()[["effective_user"]], "root")
  cases <- list(
    fifo = list(function(dir) {
      unlink(scores(dir))
      system2("mkfifo", shQuote(scores(dir)))
    }, "block-1-scores.bin\" is a named pipe"),
    symlink = list(function(dir) {
      file.rename(scores(dir), file.path(dir, "elsewhere"))
      file.symlink(file.path(dir, "elsewhere"), scores(dir))
    }, "block-1-scores.bin\" is a symbolic link"),
    open_folder = list(function(dir) Sys.chmod(dir, "0775", use_umask = FALSE),
                       "can be written by its group or by others"),
    altered = list(function(dir) {
      bytes <- readBin(scores(dir), "raw", file.size(scores(dir)))
      bytes[9] <- xor(bytes[9], as.raw(1))
      writeBin(bytes, scores(dir))
    }, "kept scores of block 1 \\(profiles 1-2 of `x`\\).*SHA-256 differs.*remove that file"),
    truncated = list(function(dir) writeBin(raw(16), scores(dir)),
                     "kept scores of block 1 .*their size or kind is wrong"),
    garbage_manifest = list(function(dir) writeLines("Registry: other", file.path(dir, "manifest.dcf")),
                            "is not one that Varnolitex wrote"),
    # What an older version kept, or anyone: a manifest that runs code when read.
    promise = list(function(dir) {
      unlink(file.path(dir, "manifest.dcf"))
      plan <- new.env()
      delayedAssign("plan", file.create(marker), assign.env = plan)
      saveRDS(list(plan = plan, blocks = list(1:2), prints = "x", ks = 1L),
              file.path(dir, "manifest.rds"))
    }, "holds no manifest.dcf"))
  if (root) {
    cases$foreign <- list(function(dir) system2("chown", c("12345", shQuote(scores(dir)))),
                          "belongs to user id 12345")
  }
  for (name in names(cases)) {
    dir <- tempfile("copy")
    dir.create(dir)
    file.copy(list.files(kept$registry, full.names = TRUE, all.files = TRUE, no.. = TRUE), dir,
              recursive = TRUE, copy.mode = TRUE)
    Sys.chmod(dir, "0755", use_umask = FALSE)
    cases[[name]][[1]](dir)
    before <- folder_state(dir)
    expect_error(suppressMessages(wks_score(f$x, f$sets, block_size = 2, resume = dir,
                                            BPPARAM = kept$param)),
                 cases[[name]][[2]], class = "varnolitex_registry_error", info = name)
    expect_identical(folder_state(dir), before, info = name)
  }
  expect_false(file.exists(marker))

  # Asked for by removing a block's file: that block is scored again.
  unlink(scores(kept$registry))
  expect_message(got <- wks_score(f$x, f$sets, block_size = 2, resume = kept$registry,
                                  BPPARAM = kept$param),
                 "; 2 profiles were scored before")
  expect_identical(got, want)
  expect_false(dir.exists(kept$registry))
})

test_that("with `out`, jobs' scores files are copied where they are, a resumed call's too", {
  skip_without_batchtools()
  skip_if_not_installed("HDF5Array")
  f <- registry_fixture()
  want <- plain(wks_score(f$x, f$sets))
  kept <- kept_registry_of(f)
  dir <- tempfile("out")
  dir.create(dir)
  old <- options(Varnolitex.job_profiles = 1)
  on.exit(options(old))
  for (resume in list(kept$registry, NULL)) {
    out <- file.path(dir, if (is.null(resume)) "fresh.h5" else "resumed.h5")
    got <- suppressMessages(wks_score(f$x, f$sets, block_size = 2, BPPARAM = kept$param,
                                      resume = resume, out = out))
    expect_identical(as.matrix(got), want, info = out)
  }
  expect_false(dir.exists(kept$registry))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("fresh.h5", "resumed.h5"))
  expect_identical(nrow(wks_cluster_clean(dirname(kept$registry))), 0L)
})

test_that("`resume` refuses another `x`, `block_size`, sets or ties before it changes anything", {
  skip_without_batchtools()
  f <- registry_fixture()
  kept <- kept_registry_of(f)
  old <- options(Varnolitex.job_profiles = 1)
  on.exit(options(old), add = TRUE)
  other <- f$x
  other[3, 7] <- other[3, 7] + 1
  renamed <- f$x
  colnames(renamed)[8] <- "another"
  cases <- list(
    list(list(other, f$sets, block_size = 2), "the values of `x` differ \\(in 1 of 4 blocks\\)"),
    list(list(renamed, f$sets, block_size = 2), "the names of `x`'s features or profiles differ"),
    list(list(f$x[, 1:6], f$sets, block_size = 2), "`x` has 60 features by 6 profiles here, 60 by 8"),
    list(list(f$x, f$sets, block_size = 4), "`block_size` differs: `x` was cut into 4 blocks there, 2 here"),
    list(list(f$x, f$sets[-1], block_size = 2), "the sets differ"),
    list(list(f$x, f$sets, block_size = 2, ties = "random"), "the scoring arguments differ"))
  before <- folder_state(kept$registry)
  for (case in cases) {
    expect_error(suppressMessages(do.call(wks_score, c(case[[1]], resume = kept$registry,
                                                       BPPARAM = kept$param))),
                 case[[2]], class = "varnolitex_resume_error")
    expect_identical(folder_state(kept$registry), before, info = case[[2]])
  }
  got <- suppressMessages(wks_score(f$x, f$sets, block_size = 2, resume = kept$registry,
                                    BPPARAM = kept$param))
  expect_identical(got, wks_score(f$x, f$sets))
})

# An R script, run apart, that scores a slow `x` (each block read takes
# `delay` seconds) into `out`; `before` runs first in it.
slow_out_script <- function(out, delay, before = character()) {
  script <- tempfile("caller", fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Varnolitex))",
    "set.seed(1)",
    "x <- matrix(rnorm(400), 50, dimnames = list(paste0('g', 1:50), paste0('p', 1:8)))",
    "master <- Sys.getpid()",
    before,
    sprintf("registerS3method('[', 'varnolitex_slow', function(x, i, j, ..., drop = TRUE) {
      Sys.sleep(%s); NextMethod() })", delay),
    "slow <- structure(x, class = c('varnolitex_slow', 'matrix', 'array'))",
    sprintf("got <- wks_score(slow, list(a = rownames(x)[1:10]), block_size = 2, out = %s)",
            deparse(out)),
    "stopifnot(identical(as.matrix(got), unclass(Varnolitex:::strip_scores(
      wks_score(x, list(a = rownames(x)[1:10]))))))",
    "cat('scored\\n')"), script)
  script
}

rscript <- function(...) file.path(R.home("bin"), "Rscript")

wait_for <- function(condition, seconds = 20) {
  for (i in seq_len(seconds * 20)) {
    if (condition()) return(TRUE)
    Sys.sleep(0.05)
  }
  FALSE
}

test_that("a live call's partial file is kept, even from a cleaner in another PID namespace", {
  skip_if_not_installed("HDF5Array")
  skip_on_os(c("windows", "mac"))
  skip_if_not(identical(Sys.info()[["effective_user"]], "root"), "unshare needs root")
  skip_if(!nzchar(Sys.which("unshare")))
  dir <- tempfile("out")
  dir.create(dir)
  out <- file.path(dir, "scores.h5")
  # The writer's number in its namespace is one that no process has here.
  here <- as.integer(list.files("/proc", "^[0-9]+$"))
  free <- Find(function(n) !any((n + 0:5) %in% here), 100:5000)
  log <- tempfile("log")
  command <- sprintf("i=2; while [ $i -lt %d ]; do /bin/true; i=$((i+1)); done; %s %s",
                     free, shQuote(rscript()), shQuote(slow_out_script(out, 0.4)))
  # The leak checker of a sanitizer build cannot run in a process that is
  # the first of its PID namespace.
  asan <- paste0("ASAN_OPTIONS=", shQuote(paste0(Sys.getenv("ASAN_OPTIONS"), ":detect_leaks=0")))
  system2("unshare", c("--pid", "--fork", "--mount-proc", "sh", "-c", shQuote(command)),
          wait = FALSE, stdout = log, stderr = log, env = asan)
  expect_true(wait_for(function() length(list.files(dir, "[.]part$", all.files = TRUE)) > 0L))
  part <- list.files(dir, "[.]part$", all.files = TRUE, full.names = TRUE)
  Varnolitex:::remove_stale_parts(out)
  expect_true(all(file.exists(part)))
  expect_true(wait_for(function() any(grepl("scored", readLines(log, warn = FALSE)))),
              info = paste(readLines(log, warn = FALSE), collapse = "\n"))
  expect_true(file.exists(out))
})

test_that("a file that takes `out`'s name during the call is kept, and so is the call's own", {
  skip_if_not_installed("HDF5Array")
  skip_on_os("windows")
  x <- example_matrix(n = 60, m = 8)
  sets <- example_sets(rownames(x))
  out <- tempfile(fileext = ".h5")
  # Another call's file appears while this one reads its blocks.
  registerS3method("[", "varnolitex_racing", function(x, i, j, ..., drop = TRUE) {
    if (!file.exists(out)) writeLines("the other call's", out)
    NextMethod()
  })
  racing <- structure(x, class = c("varnolitex_racing", "matrix", "array"))
  err <- expect_error(wks_score(racing, sets, out = out, block_size = 2),
                      "appeared while the scores were written.*this call's scores are in",
                      class = "varnolitex_out_exists_error")
  expect_identical(readLines(out), "the other call's")
  expect_identical(as.matrix(HDF5Array::HDF5Array(err$partial, "score")),
                   unname(plain(wks_score(x, sets))))
  # Kept on purpose: the next call with that `out` leaves it.
  unlink(out)
  wks_score(x, sets, out = out)
  expect_true(file.exists(err$partial))
})

test_that("the forked process reading `out` back ends within 2 s of a caller killed outright", {
  skip_if_not_installed("HDF5Array")
  skip_on_os(c("windows", "mac"))
  dir <- tempfile("orphans")
  dir.create(dir)
  # The process reading the written scores back sleeps, having said its number.
  before <- sprintf(paste(
    "trace('h5read', where = asNamespace('rhdf5'), print = FALSE, tracer = quote(",
    "if (Sys.getpid() != master) { file.create(file.path(%s, paste0('child-', Sys.getpid())));",
    "Sys.sleep(120) }))"), deparse(dir))
  script <- slow_out_script(file.path(dir, "scores.h5"), 0, before)
  system2(rscript(), shQuote(script), wait = FALSE, stdout = FALSE, stderr = FALSE)
  expect_true(wait_for(function() length(list.files(dir, "^child-")) > 0L))
  child <- as.integer(sub("^child-", "", list.files(dir, "^child-")))
  # The parent's number from /proc, not ps, which can hang under the sanitizers' preload.
  stat <- readLines(sprintf("/proc/%d/stat", child), warn = FALSE)
  caller <- as.integer(strsplit(sub(".*[)] ", "", stat), " ")[[1L]][2L])
  tools::pskill(caller, tools::SIGKILL)
  # A zombie that nobody reaps has ended too.
  expect_true(wait_for(function() !Varnolitex:::pid_alive(child), seconds = 2))
  tools::pskill(child, tools::SIGKILL)
})

test_that("a full temporary folder under forked workers says so, naming it and TMPDIR", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(identical(Sys.info()[["effective_user"]], "root"), "mounting a small tmpfs needs root")
  dir <- tempfile("tmpfs")
  dir.create(dir)
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", dir),
                                     stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) skip("a tmpfs could not be mounted")
  on.exit({
    system2("umount", dir, stdout = FALSE, stderr = FALSE)
    unlink(dir, recursive = TRUE)
  })
  script <- tempfile("full", fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Varnolitex))",
    "x <- matrix(rnorm(200 * 12), 200, dimnames = list(paste0('g', 1:200), paste0('p', 1:12)))",
    "sets <- lapply(setNames(1:300, paste0('s', 1:300)), function(i) sample(rownames(x), 10))",
    # Filled once R has made its own temporary folder there.
    sprintf("try(writeBin(raw(2^17), file.path(%s, 'filler')), silent = TRUE)", deparse(dir)),
    "future::plan(future::multicore, workers = 3)",
    "err <- tryCatch(wks_score(x, sets, block_size = 2), error = identity)",
    "cat(class(err)[1], conditionMessage(err), sep = '\\n')"), script)
  said <- system2(rscript(), shQuote(script), stdout = TRUE, stderr = TRUE,
                  env = paste0("TMPDIR=", shQuote(dir)))
  said <- paste(said, collapse = "\n")
  expect_match(said, "varnolitex_backend_error")
  expect_match(said, "could not write its scores to the temporary folder", fixed = TRUE)
  expect_match(said, sprintf("TMPDIR (here \"%s\")", dir), fixed = TRUE)
})

test_that("the file kernels agree with the system's own tools on every kind of path", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("stat")) || !nzchar(Sys.which("mkfifo")))
  dir <- tempfile("kinds")
  dir.create(dir)
  paths <- file.path(dir, c("empty", "small", "large", "folder", "link", "dangling", "fifo",
                            "missing"))
  file.create(paths[1])
  writeBin(as.raw(1:7), paths[2])
  writeBin(as.raw(rep(0:255, 300)), paths[3])
  dir.create(paths[4])
  file.symlink(paths[2], paths[5])
  file.symlink(file.path(dir, "none"), paths[6])
  system2("mkfifo", shQuote(paths[7]))
  paths <- c(paths, "/dev/null")
  # The reference: stat(1), which does not follow links either.
  words <- c("regular empty file" = "regular file", "regular file" = "regular file",
             directory = "folder", "symbolic link" = "symbolic link",
             fifo = "named pipe (FIFO)", "character special file" = "device")
  got <- Varnolitex:::path_kinds(paths)
  for (i in which(basename(paths) != "missing")) {
    said <- strsplit(system2("stat", c("-c", shQuote("%F|%u|%a"), shQuote(paths[i])),
                             stdout = TRUE), "|", fixed = TRUE)[[1]]
    expect_identical(got$kind[i], unname(words[said[1]]), info = paths[i])
    expect_identical(got$uid[i], as.integer(said[2]), info = paths[i])
    expect_identical(got$mode[i], strtoi(said[3], 8L), info = paths[i])
  }
  expect_identical(got$kind[paths == file.path(dir, "missing")], "missing")
  # Reads: regular files whole, anything else refused at once.
  for (i in 1:3) {
    expect_identical(Varnolitex:::read_regular(paths[i], "x"),
                     readBin(paths[i], "raw", max(1, file.size(paths[i]))), info = paths[i])
  }
  for (i in c(4:9)) {
    expect_error(Varnolitex:::read_regular(paths[i], "varnolitex_test_error"),
                 "cannot be read as a regular file", class = "varnolitex_test_error",
                 info = paths[i])
  }
  # Names given without replacing: over nothing, a file, a link or a dangling link.
  for (target in c("new", "small", "link", "dangling")) {
    from <- tempfile("from", tmpdir = dir)
    writeLines("ours", from)
    to <- file.path(dir, target)
    before <- Varnolitex:::path_kinds(to)$kind
    why <- Varnolitex:::link_noreplace(from, to)
    if (before == "missing") {
      expect_identical(why, "", info = target)
      expect_identical(readLines(to), "ours")
      expect_false(file.exists(from))
    } else {
      expect_identical(why, "exists", info = target)
      expect_identical(Varnolitex:::path_kinds(to)$kind, before, info = target)
      expect_identical(readLines(from), "ours")
    }
  }
  # A lock held by another process is refused; once it ends, it is free.
  skip_if(!nzchar(Sys.which("flock")))
  lock <- file.path(dir, "lock")
  holder <- hold_lock(lock)
  expect_null(Varnolitex:::lock_file(lock, create = FALSE))
  tools::pskill(holder, tools::SIGKILL)
  expect_true(wait_for(function() {
    fd <- Varnolitex:::lock_file(lock, create = FALSE)
    Varnolitex:::unlock(fd)
    !is.null(fd)
  }))
  expect_null(Varnolitex:::lock_file(file.path(dir, "none"), create = FALSE))
})
