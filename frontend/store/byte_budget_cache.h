// A least-recently-used cache bounded by bytes: each entry comes in with its size, a hit makes it
// the most recently used, and the oldest entries go once the total passes the budget. Whether the
// entry just put in may go as well, when it alone is larger than the budget, is the owner's rule.
// Not thread-safe: each owner keeps it on one thread.
#pragma once

#include <iterator>
#include <list>
#include <utility>

#include <QHash>

enum class NewestEntry {
  MayBeEvicted,  // a budget is a hard bound
  Stays,         // what was just delivered is always served
};

template <class Key, class Value>
class ByteBudgetCache {
 public:
  ByteBudgetCache(qint64 budgetBytes, NewestEntry newest) : budget(budgetBytes), newest(newest) {}

  // The entry, now the most recently used; null on a miss.
  Value* find(const Key& key) {
    const auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    order.splice(order.end(), order, it->age);
    return &it->value;
  }

  bool contains(const Key& key) const { return entries.contains(key); }

  // Replaces any entry of the key, as the most recently used, then keeps to the budget.
  void insert(const Key& key, Value value, qint64 bytes) {
    if (const auto old = entries.find(key); old != entries.end()) remove(old);
    order.push_back(key);
    entries.insert(key, Slot{std::move(value), bytes, std::prev(order.end())});
    total += bytes;
    const size_t kept = newest == NewestEntry::Stays ? 1 : 0;
    while (total > budget && order.size() > kept) remove(entries.find(order.front()));
  }

  void clear() {
    entries.clear();
    order.clear();
    total = 0;
  }

  // Takes effect at the next insert.
  void setBudget(qint64 bytes) { budget = bytes; }
  qint64 bytes() const { return total; }
  qsizetype size() const { return entries.size(); }

 private:
  struct Slot {
    Value value;
    qint64 bytes;
    typename std::list<Key>::iterator age;
  };

  void remove(typename QHash<Key, Slot>::iterator it) {
    total -= it->bytes;
    order.erase(it->age);
    entries.erase(it);
  }

  qint64 budget;
  NewestEntry newest;
  qint64 total = 0;
  std::list<Key> order;  // oldest first
  QHash<Key, Slot> entries;
};
