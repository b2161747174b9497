// What the library views list, as values: the browse mode and the sort order, and the listing
// itself (the root list of the mode, the books of one author, series or tag, or a search), so
// that a misspelt kind does not compile and every switch over a kind is checked.
#pragma once

#include <algorithm>
#include <optional>
#include <variant>

#include <QJsonObject>
#include <QString>

// The browse mode and the sort order, with the values that settings.json keeps.
struct Browse {
  enum Mode : int { ModeBooks = 0, ModeAuthor = 1, ModeSeries = 2, ModeTags = 3 };
  enum Sort : int { SortNatural = 0, SortAtoZ = 1, SortZtoA = 2, SortNewest = 3, SortOldest = 4 };

  // The sort order as the three flags the core takes.
  struct SortFlags {
    bool descending = false;
    bool natural = false;
    bool byDate = false;
  };
  static SortFlags sortFlags(int sort);

  // The values settings.json keeps, brought into range: a value beyond either end is that end.
  static Mode savedMode(int value) { return Mode(std::clamp(value, int(ModeBooks), int(ModeTags))); }
  static Sort savedSort(int value) { return Sort(std::clamp(value, int(SortNatural), int(SortOldest))); }
};

// What the root list of a mode lists, as the counts and the windows name it: "books",
// "authors", "series", "tags".
QString listedKind(Browse::Mode mode);

enum class DrillKind { Author, Series, Tag };

// The root list of the browse mode.
struct RootList {
  bool operator==(const RootList&) const = default;
};

// The books of one author or series, by its id, or of one tag, by its name.
struct Drill {
  DrillKind kind = DrillKind::Author;
  qint64 id = -1;
  QString tag;

  bool operator==(const Drill&) const = default;
};

// An advanced search, with the dialog's parameters ("expand_tag" among them).
struct Search {
  QJsonObject params;

  // The tag it names, trimmed.
  QString tag() const;
  // It only names a tag and asks for it to be expanded: it lists that tag's series.
  bool listsTagSeries() const;

  bool operator==(const Search&) const = default;
};

// One listing: what it lists, with the browse mode it was reached from and its sort order.
struct Listing {
  Browse::Mode mode = Browse::ModeBooks;
  Browse::Sort sort = Browse::SortNewest;
  std::variant<RootList, Drill, Search> what;

  const Drill* drill() const { return std::get_if<Drill>(&what); }
  const Search* search() const { return std::get_if<Search>(&what); }
  std::optional<DrillKind> drillKind() const { return drill() ? std::optional(drill()->kind) : std::nullopt; }

  bool operator==(const Listing&) const = default;
};
