// The "On this page" list of an article or help page, built from its
// headings: what pkgdown's template takes from the bootstrap-toc script,
// which neither Debian nor the npm registry provides. Bootstrap's own
// scrollspy (bootstrap.bundle.min.js, local) marks the heading in view.
window.Toc = {
  init: function (opts) {
    var $nav = opts.$nav;
    if (!$nav || !$nav.length) return;
    // pkgdown puts a heading's id on its section.
    var id = function (heading) {
      return heading.id || $(heading).closest(".section, section").attr("id");
    };
    var $headings = opts.$scope.filter(function () {
      return !this.hasAttribute("data-toc-skip") && id(this);
    });
    if (!$headings.length) return;
    var levels = $headings.map(function () { return +this.tagName.substring(1); }).get();
    var top = Math.min.apply(null, levels);
    var $top = $('<nav class="nav nav-pills flex-column"></nav>').appendTo($nav);
    var $list = $top, $last = null;
    $headings.each(function (i) {
      var level = levels[i];
      if (level > top + 1) return;
      if (level === top) {
        $list = $top;
      } else if ($list === $top) {
        if (!$last) return;
        $list = $('<nav class="nav nav-pills flex-column"></nav>').insertAfter($last);
      }
      var $heading = $(this).clone();
      $heading.find(".anchor").remove();
      $last = $('<a class="nav-link"></a>')
        .attr("href", "#" + id(this))
        .text($(this).data("toc-text") || $heading.text().trim())
        .appendTo($list);
    });
    $nav.attr("data-toggle", "toc");
  }
};
