# The scores of an experiment's profiles as an experiment of sets: the scores
# are its assay "score", the profiles keep their colData, and each set's size
# after matching (and description, when the sets carry one) is its rowData.
experiment_scores <- function(scores, x) {
  sets <- data.frame(set_size = attr(scores, "set_size"), row.names = rownames(scores))
  description <- attr(scores, "description")
  if (!is.null(description)) {
    sets$description <- unname(if (is.null(names(description))) description
                               else description[rownames(scores)])
  }
  SummarizedExperiment::SummarizedExperiment(
    assays = c(list(score = drop_extras(scores)), extra_assays(scores)),
    rowData = extra_row_data(sets, scores),
    colData = SummarizedExperiment::colData(x)
  )
}
