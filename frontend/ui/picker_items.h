// The items of the main window's pickers, one table per listing: each label with the browse
// mode or the sort order it stands for. The pickers carry that value as the item's data, so a
// label never decides what is loaded.
#pragma once

#include <QList>
#include <QString>

#include "library_listing.h"

struct BrowseItem {
  QString label;
  Browse::Mode mode;
};

struct SortItem {
  QString label;
  Browse::Sort sort;
};

// "Books", "Author", "Series", "Tags".
const QList<BrowseItem>& browseItems();
// The orders offered for a listing: a series drill's (its index order first) whatever the
// browse mode, else those of the listing's browse mode.
const QList<SortItem>& sortItemsFor(const Listing& listing);
