/*
 * Snapshots each view's scroll value and current row before a model reset and chooses which
 * snapshot to put back afterwards. leave() has to run while the old rows still stand, and arrive()
 * acts once per leave(). Places match views by the order of addView().
 */
#include "listing_places.h"

#include <QListView>
#include <QScrollBar>

void ListingPlaces::addView(QListView* view) { views.append(view); }

void ListingPlaces::leave(const Listing& listing) {
  Left left{listing, {}};
  for (const QListView* view : views) left.places.append({view->verticalScrollBar()->value(), view->currentIndex().row()});
  if (std::holds_alternative<RootList>(listing.what)) root = left;
  last = std::move(left);
  landing = true;
}

void ListingPlaces::returnToRoot() { returning = true; }

void ListingPlaces::arrive(const Listing& listing, const Listing& wanted) {
  if (!landing) return;
  landing = false;
  if (last && last->listing == listing) {
    restore(last->places);
  } else if (returning && root && root->listing == listing) {
    restore(root->places);
  } else {
    for (QListView* view : views) view->scrollToTop();
  }
  // Another listing may land before the wanted one, so the Back request is dropped only when the
  // wanted one is in.
  if (listing == wanted) returning = false;
}

void ListingPlaces::restore(const QList<ViewPlace>& places) {
  for (qsizetype i = 0; i < views.size() && i < places.size(); ++i) {
    QListView* view = views[i];
    const QModelIndex current = view->model()->index(places[i].current, 0);
    // NoUpdate moves the current item without selecting it.
    if (current.isValid()) view->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    // The rows just landed: lay them out now, or the scroll bar keeps the range of the old ones.
    view->doItemsLayout();
    view->verticalScrollBar()->setValue(places[i].scroll);
  }
}
