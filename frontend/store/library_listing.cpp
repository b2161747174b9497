#include "library_listing.h"

Browse::SortFlags Browse::sortFlags(int sort) {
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
