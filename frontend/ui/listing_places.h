// Where the library views stand in the listings they show: a listing the user goes to opens at
// its first row, a listing read again stays where it was, and Back brings the root list back
// where the user left it. It only moves the views' scroll bars and current items; it never asks
// the store for anything.
#pragma once

#include <optional>

#include <QList>

#include "library_listing.h"

class QListView;

class ListingPlaces {
 public:
  void addView(QListView* view);

  // The rows of `listing` are about to be replaced: remember where each view stands in them.
  void leave(const Listing& listing);
  // Back was asked for: the root list, once it lands, comes back where the user left it.
  void returnToRoot();
  // The rows of `listing` have landed: place each view. `wanted` is the latest navigation; a
  // Back not yet landed stands until it has.
  void arrive(const Listing& listing, const Listing& wanted);

 private:
  struct ViewPlace {
    int scroll = 0;
    int current = -1;
  };
  struct Left {
    Listing listing;
    QList<ViewPlace> places;  // one per view
  };

  void restore(const QList<ViewPlace>& places);

  QList<QListView*> views;
  std::optional<Left> last;  // the listing whose rows were replaced last
  std::optional<Left> root;  // the last root list left
  bool landing = false;      // rows were replaced and are not placed yet
  bool returning = false;
};
