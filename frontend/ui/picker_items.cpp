/*
 * Supplies the entries of the browse and sort pickers, each a label paired with the value the
 * store works with. The lists are built on first use and live until the program ends, so the
 * returned references stay valid.
 */
#include "picker_items.h"

const QList<BrowseItem>& browseItems() {
  static const QList<BrowseItem> items{{QStringLiteral("Books"), Browse::ModeBooks},
                                       {QStringLiteral("Author"), Browse::ModeAuthor},
                                       {QStringLiteral("Series"), Browse::ModeSeries},
                                       {QStringLiteral("Tags"), Browse::ModeTags}};
  return items;
}

const QList<SortItem>& sortItemsFor(const Listing& listing) {
  // The dashes are en dashes.
  static const QList<SortItem> seriesDrill{{QStringLiteral("Index"), Browse::SortNatural},
                                           {QStringLiteral("A–Z"), Browse::SortAtoZ},
                                           {QStringLiteral("Z–A"), Browse::SortZtoA}};
  // One sort value can carry different labels: SortNatural reads "Author" here and "Index" inside
  // a series.
  static const QList<SortItem> books{{QStringLiteral("Newest"), Browse::SortNewest},
                                     {QStringLiteral("Oldest"), Browse::SortOldest},
                                     {QStringLiteral("Author"), Browse::SortNatural},
                                     {QStringLiteral("A–Z"), Browse::SortAtoZ},
                                     {QStringLiteral("Z–A"), Browse::SortZtoA}};
  static const QList<SortItem> series{{QStringLiteral("Author"), Browse::SortNatural},
                                      {QStringLiteral("A–Z"), Browse::SortAtoZ},
                                      {QStringLiteral("Z–A"), Browse::SortZtoA}};
  // Offers no SortNatural, so a listing in that order finds no match here and the picker falls
  // back to "A–Z".
  static const QList<SortItem> byName{{QStringLiteral("A–Z"), Browse::SortAtoZ},
                                      {QStringLiteral("Z–A"), Browse::SortZtoA}};
  // Checked before the mode, because a series opened from the series list would otherwise get that
  // list's orders and lose "Index".
  if (listing.drillKind() == DrillKind::Series) return seriesDrill;
  switch (listing.mode) {
    case Browse::ModeBooks:
      return books;
    case Browse::ModeSeries:
      return series;
    case Browse::ModeAuthor:
    case Browse::ModeTags:
      break;
  }
  return byName;
}
