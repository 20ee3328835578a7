# Turns CHANGELOG.md into the changelog of the Debian package, in the format
# dpkg-parsechangelog and lintian read:
#
#   quillane (1.20) unstable; urgency=medium
#
#     * The first release ...
#     * Encrypting and decrypting:
#       - Five modes: ...
#
#    -- Maintainer <address>  Tue, 22 Dec 2026 00:00:00 +0000
#
# Each "## VERSION — YYYY-MM-DD" heading starts an entry, a "### Title" a group
# of items, a "- " line an item and a line of text a paragraph; items are
# wrapped to 78 columns. Markdown emphasis and code marks are dropped. An
# "## Unreleased" entry belongs to no version of the package and is left out.
#   awk -v package=NAME -v maintainer='NAME <ADDRESS>' -v output=FILE \
#       -f debian-changelog.awk CHANGELOG.md
function emit(text) { print text > output }
function flush_item(   prefix, indent, n, words, i, line) {
  if (item == "") return
  if (grouped) { prefix = "    - "; indent = "      " } else { prefix = "  * "; indent = "    " }
  n = split(item, words, " ")
  line = prefix
  for (i = 1; i <= n; i++) {
    if (line != prefix && line != indent && length(line) + 1 + length(words[i]) > 78) {
      emit(line)
      line = indent
    }
    line = (line == prefix || line == indent) ? line words[i] : line " " words[i]
  }
  emit(line)
  item = ""
}
function flush_entry() {
  flush_item()
  if (version != "") {
    emit("")
    emit(" -- " maintainer "  " date)
  }
}
# Day of the week of a Gregorian date (Sakamoto's method), 0 for Sunday.
function weekday(y, m, d,   t) {
  split("0 3 2 5 0 3 5 1 4 6 2 4", t, " ")
  if (m < 3) y -= 1
  return (y + int(y / 4) - int(y / 100) + int(y / 400) + t[m] + d) % 7
}
function rfc2822(iso,   p, days, months) {
  split(iso, p, "-")
  split("Sun Mon Tue Wed Thu Fri Sat", days, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", months, " ")
  return days[weekday(p[1] + 0, p[2] + 0, p[3] + 0) + 1] ", " p[3] " " months[p[2] + 0] " " \
         p[1] " 00:00:00 +0000"
}
{
  gsub(/\r$/, "")
  gsub(/`|\*\*/, "")
}
/^## [Uu]nreleased/ {
  flush_entry()
  if (version != "") emit("")
  version = ""
  next
}
/^## / {
  flush_entry()
  if (version != "") emit("")
  version = $2
  date = rfc2822($NF)
  grouped = 0
  emit(package " (" version ") unstable; urgency=medium")
  emit("")
  next
}
version == "" { next }
/^### / {
  flush_item()
  grouped = 0
  title = $0
  sub(/^### */, "", title)
  item = title ":"
  flush_item()
  grouped = 1
  next
}
/^- / { flush_item(); item = substr($0, 3); next }
/^[ \t]*$/ { flush_item(); next }
{ item = (item == "") ? $0 : item " " $0 }
END { flush_entry() }
