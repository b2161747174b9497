#include "library_listing.h"

Browse::SortFlags Browse::sortFlags(int sort) {
  return {sort == SortZtoA || sort == SortOldest, sort == SortNatural, sort == SortNewest || sort == SortOldest};
}

QString drillKindText(DrillKind kind) {
  switch (kind) {
    case DrillKind::Author:
      return QStringLiteral("author");
    case DrillKind::Series:
      return QStringLiteral("series");
    case DrillKind::Tag:
      return QStringLiteral("tag");
  }
  return {};
}
