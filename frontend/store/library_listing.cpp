/*
 * Turns browse modes, sort orders and search parameters into the flags, words and yes-or-no
 * answers that the loads are chosen by.
 */
#include "library_listing.h"

namespace {

QString trimmedText(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString().trimmed(); }

}  // namespace

Browse::SortFlags Browse::sortFlags(int sort) {
  // In field order: SortOldest gives descending and byDate, SortAtoZ none of the three.
  return {sort == SortZtoA || sort == SortOldest, sort == SortNatural, sort == SortNewest || sort == SortOldest};
}

QString listedKind(Browse::Mode mode) {
  switch (mode) {
    case Browse::ModeBooks:
      return QStringLiteral("books");
    case Browse::ModeAuthor:
      return QStringLiteral("authors");
    case Browse::ModeSeries:
      return QStringLiteral("series");
    case Browse::ModeTags:
      return QStringLiteral("tags");
  }
  return {};
}

QString Search::tag() const { return trimmedText(params, "tag"); }

bool Search::listsTagSeries() const {
  // Only a JSON true counts, not 1 or "true"; a tag of blanks is no tag.
  if (params.value(QLatin1String("expand_tag")) != QJsonValue(true) || tag().isEmpty()) return false;
  for (const char* key : {"query", "title", "author", "series"})
    if (!trimmedText(params, key).isEmpty()) return false;
  return true;
}
