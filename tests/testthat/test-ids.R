test_that("members map through the database in every set form, all targets kept", {
  skip_if_not_installed("org.Hs.eg.db")
  db <- org.Hs.eg.db::org.Hs.eg.db
  # 10000 has two Ensembl genes; "0" is no Entrez id.
  sets <- list(two = c("10000", "2023", "0"), one = c("2023", "5230"), none = "0")
  attr(sets, "description") <- c("with a one-to-many id", "plain", "nothing maps")
  want <- list(two = c("ENSG00000117020", "ENSG00000275199", "ENSG00000074800"),
               one = c("ENSG00000074800", "ENSG00000102144"), none = character(0))
  got <- NULL
  expect_message(got <- wks_map_ids(sets, "ENTREZID", "ENSEMBL", db),
                 paste0("Mapped 4 distinct ENTREZID ids to ENSEMBL: 2 to one, 1 to several ",
                        "\\(all kept\\), 1 to none \\(2 members dropped\\); 1 set has no ",
                        "member left."))
  expect_identical(lapply(got, sort), lapply(want, sort))
  expect_identical(attr(got, "description"), attr(sets, "description"))
  expect_identical(attr(got, "mapping"),
                   c(given = 4L, one = 2L, several = 1L, none = 1L, members_dropped = 2L,
                     sets_empty = 1L))
  quiet <- function(s) suppressMessages(wks_map_ids(s, "ENTREZID", "ENSEMBL", "org.Hs.eg.db"))
  plain <- unclass(got)
  attributes(plain) <- list(names = names(got))
  long <- data.frame(set = rep(names(sets), lengths(sets)), gene_id = unlist(sets))
  gmt <- tempfile(fileext = ".gmt")
  write_gmt(sets, gmt)
  for (form in list(long = long, gmt = gmt, numbers = lapply(sets, as.numeric))) {
    mapped <- quiet(form)
    attributes(mapped) <- list(names = names(mapped))
    expect_identical(lapply(mapped, sort), lapply(plain, sort))
  }
  signed <- quiet(list(up_down = list(up = "10000", down = c("5230", "0")), flat = "2023"))
  expect_identical(lapply(signed$up_down, sort),
                   list(up = sort(want$two[1:2]), down = "ENSG00000102144"))
  expect_identical(signed$flat, "ENSG00000074800")
  skip_if_not_installed("GSEABase")
  collection <- GSEABase::GeneSetCollection(lapply(names(sets), function(s) {
    GSEABase::GeneSet(sets[[s]], setName = s)
  }))
  mapped <- quiet(collection)
  attributes(mapped) <- list(names = names(mapped))
  expect_identical(lapply(mapped, sort), lapply(plain, sort))
})

test_that("unknown kinds of id and databases are refused by name", {
  skip_if_not_installed("org.Hs.eg.db")
  sets <- list(a = "2023")
  expect_snapshot(wks_map_ids(sets, "ENTREZ", "ENSEMBL", "org.Hs.eg.db"), error = TRUE)
  expect_error(wks_map_ids(sets, "ENTREZID", "ENSG", "org.Hs.eg.db"), "does not map to",
               class = "varnolitex_ids_error")
  expect_error(wks_map_ids(sets, c("ENTREZID", "SYMBOL"), "ENSEMBL", "org.Hs.eg.db"),
               "`from` must be one kind", class = "varnolitex_ids_error")
  expect_error(wks_map_ids(sets, "ENTREZID", "ENSEMBL", list()), "AnnotationDbi database",
               class = "varnolitex_ids_error")
  expect_error(wks_map_ids(sets, "ENTREZID", "ENSEMBL", "org.Zz.eg.db"),
               "needs the org.Zz.eg.db package", class = "varnolitex_ids_error")
})

test_that("sets with no key of `from`, or no set at all, are refused by what they hold", {
  skip_if_not_installed("org.Hs.eg.db")
  map <- function(sets, from) wks_map_ids(sets, from, "ENSEMBL", "org.Hs.eg.db")
  # Entrez ids given as symbols: the likeliest mistake, and the kind they are is named.
  expect_snapshot(map(list(glycolysis = c("2023", "5230")), "SYMBOL"), error = TRUE)
  err <- expect_error(map(list(a = "ENSG00000074800"), "ENTREZID"), class = "varnolitex_ids_error")
  expect_identical(err$keytypes, "ENSEMBL")
  expect_error(map(list(a = "not-an-id"), "ENTREZID"), "the kind of id the sets hold",
               class = "varnolitex_ids_error")
  expect_error(map(list(), "ENTREZID"), "holds no set", class = "varnolitex_ids_error")
  # Sets with no member are kept empty, as sets whose members all fail to map.
  empty <- suppressMessages(map(list(a = character(), b = character()), "ENTREZID"))
  expect_identical(lengths(empty), c(a = 0L, b = 0L))
})
