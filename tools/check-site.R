# Fails when a page of the built pkgdown site (docs/, or the folder given)
# loads a script, style, font, image or frame from another host, or from an
# absolute file:// path that only this machine has: the site must work
# offline, wherever it is copied. Links the reader follows (<a href>) may
# point anywhere.
#   Rscript tools/check-site.R [docs]
args <- commandArgs(trailingOnly = TRUE)
site <- if (length(args)) args[1] else "docs"
pages <- list.files(site, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
styles <- list.files(site, pattern = "[.]css$", recursive = TRUE, full.names = TRUE)
if (!length(pages)) stop("No pages in ", site, "/: build the site first (make site).")

remote <- function(url) grepl("^([a-zA-Z][a-zA-Z0-9+.-]*:)?//", trimws(url))
# url(...) and @import in style sheets and style attributes.
css_urls <- function(text) {
  found <- regmatches(text, gregexpr("(url\\(\\s*['\"]?[^'\")]+|@import\\s+['\"][^'\"]+)", text))
  sub("^(url\\(\\s*['\"]?|@import\\s+['\"])", "", unlist(found))
}

found <- list()
for (page in pages) {
  html <- xml2::read_html(page)
  loads <- c(
    xml2::xml_attr(xml2::xml_find_all(html, "//script[@src]"), "src"),
    xml2::xml_attr(xml2::xml_find_all(html, "//link[@href][not(@rel='canonical') and not(@rel='alternate')]"), "href"),
    xml2::xml_attr(xml2::xml_find_all(html, "//img[@src] | //iframe[@src] | //source[@src] | //embed[@src]"), "src"),
    xml2::xml_attr(xml2::xml_find_all(html, "//object[@data]"), "data"),
    css_urls(c(xml2::xml_text(xml2::xml_find_all(html, "//style")),
               xml2::xml_attr(xml2::xml_find_all(html, "//*[@style]"), "style")))
  )
  bad <- unique(loads[remote(loads)])
  if (length(bad)) found[[page]] <- bad
}
for (sheet in styles) {
  bad <- unique(Filter(remote, css_urls(readLines(sheet, warn = FALSE))))
  if (length(bad)) found[[sheet]] <- bad
}
if (length(found)) {
  for (file in names(found)) cat(file, ":\n", paste0("  ", found[[file]], "\n"), sep = "")
  stop(sum(lengths(found)), " remote or absolute URLs of scripts, styles, fonts or images in ",
       length(found), " files of ", site, "/ (above).", call. = FALSE)
}
cat(sprintf("%d pages and %d style sheets of %s/ load nothing from another host.\n",
            length(pages), length(styles), site))
